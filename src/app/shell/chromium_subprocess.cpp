/*
 * Recognises the start of a Chromium sub-process and gives it a failing status; any other start
 * gets none, so the caller carries on.
 */
#include "app/shell/chromium_subprocess.h"

#include "base/log.h"

namespace nolm::app {

bool is_chromium_subprocess(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.starts_with("--type=")) return true;
  }
  return false;
}

std::optional<int> run_chromium_subprocess(const std::vector<std::string>& args) {
  if (!is_chromium_subprocess(args)) return std::nullopt;
  log_line("cef: subprocess started with no Chromium on disk");
  return 1;
}

}  // namespace nolm::app
