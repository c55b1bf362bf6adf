/*
 * Stands in for an embedded Chromium that is absent: host and screenshot requests fail with
 * kNoChromiumHost, and lookups between sessions and browsers find nothing.
 */
#include "cef/embedded.h"

namespace nolm::cef {

Result<> embedded_host() { return std::unexpected(std::string(kNoChromiumHost)); }

std::optional<std::string> browser_session_for(std::int32_t) { return std::nullopt; }

std::optional<std::int32_t> browser_for_session(std::string_view) { return std::nullopt; }

Result<> take_screenshot_turn() { return std::unexpected(std::string(kNoChromiumHost)); }

// Removes nothing itself; the failure text names the command to run.
Result<> remove_chromium_runtime() {
  return std::unexpected(std::string(
      "Chromium comes with the system here; remove it with the system's package manager "
      "(`sudo apt remove chromium`)"));
}

}  // namespace nolm::cef
