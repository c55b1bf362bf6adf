#pragma once
// The embedded Chromium of the desktop app. This build has none: its
// framework cannot be installed here, so no session ever holds an in-app
// browser and the headless Chromium serves the agents instead.

#include <string_view>

namespace nolm::cef {

// Drops the session's in-app browser when the session goes away. Without an
// embedded Chromium there is none to drop; never fails.
void close_session_browser_cef(std::string_view session_id);

}  // namespace nolm::cef
