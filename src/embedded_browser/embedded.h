#pragma once
// What the desktop commands ask of the embedded browser: whether work can
// reach its thread, which session holds which tab, and the runtime, which is
// the system's package, not a download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::embedded_browser {

inline constexpr std::string_view kNoChromiumHost = "Chromium is not available in this build";

// Succeeds when jobs can be posted to the embedded browser's thread.
Result<> embedded_host();

// The session of a browser id, and the browser id of a session.
std::optional<std::string> browser_session_for(std::int32_t browser);
std::optional<std::int32_t> browser_for_session(std::string_view session_id);

// The settings page's "remove": the browser here is the system's chromium,
// so there is nothing of ours to delete and nothing is touched.
Result<> remove_chromium_runtime();

}  // namespace nolm::embedded_browser
