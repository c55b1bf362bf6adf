#pragma once
// The headless Chromium of each session, by session id. A session has at most
// one; dropping its link closes it: the link's stop signal wakes the task that
// watches the browser's process, which then ends it.

#include <string>
#include <string_view>
#include <variant>

#include "runtime/oneshot.h"

namespace nolm::headless {

struct BrowserLink {
  runtime::OneshotSender<std::monostate> stop;
};

// A link already there for the session is replaced and dropped.
void insert_browser_link(std::string session_id, BrowserLink link);

bool has_browser_link(std::string_view session_id);

// Drops the session's browser when the session goes away; nothing without one.
void close_session_browser(std::string_view session_id);

}  // namespace nolm::headless
