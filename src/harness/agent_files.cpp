/*
 * Finds an agent program's folder and reads text and single JSON fields from its files, handing
 * problems back as values.
 */
#include "harness/agent_files.h"

#include <nlohmann/json.hpp>

#include "base/home.h"
#include "platform/child_path.h"
#include "store/json_file.h"

namespace nolm::harness {

Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  auto text = store::read_text_blocking(path);
  if (!text) return std::unexpected(std::string(text.error()));
  return std::move(*text);
}

std::optional<std::string> json_string_field(std::string_view text, const char* key) {
  // The `false` turns parse exceptions off: broken JSON gives a discarded value, which is no
  // object and so ends as none on the next line.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<fs::path> agent_folder(const char* variable, const fs::path& under_home,
                              std::string_view no_home) {
  auto named = platform::env_var(variable);
  // A variable set to "" counts as unset, so the home folder is used.
  if (named && !named->empty()) return fs::path(*named);
  auto home = home_dir();
  if (!home) return std::unexpected(std::string(no_home));
  return *home / under_home;
}

}  // namespace nolm::harness
