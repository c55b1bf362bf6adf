/*
 * Thin answers for the desktop commands: the lookups go straight to the registry, the host check
 * only tests that a main-thread handle is stored and posts nothing, and removing the runtime fails
 * with advice for the user.
 */
#include "embedded_browser/embedded.h"

#include "embedded_browser/main_thread.h"
#include "embedded_browser/registry.h"

namespace nolm::embedded_browser {

Result<> embedded_host() {
  if (!main_thread_handle()) return std::unexpected(std::string(kNoChromiumHost));
  return {};
}

std::optional<std::string> browser_session_for(std::int32_t browser) {
  return registry().browser_session_for(browser);
}

std::optional<std::int32_t> browser_for_session(std::string_view session_id) {
  return registry().browser_for_session(session_id);
}

Result<> remove_chromium_runtime() {
  return std::unexpected(std::string(
      "Chromium comes with the system here; remove it with the system's package manager "
      "(`sudo apt remove chromium`)"));
}

}  // namespace nolm::embedded_browser
