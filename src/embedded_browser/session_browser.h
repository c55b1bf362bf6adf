#pragma once
// A session's embedded browser when the session goes away: its automation
// and unsaved history are dropped, its tabs closed, and its folder removed
// once the last one has gone.

#include <string_view>

namespace nolm::embedded_browser {

// Callable from any thread; never fails (without the desktop app there is
// nothing to close).
void close_session_browser(std::string_view session_id);

// The main-thread half: marks the tabs closing and closes the live ones.
void close_session_tabs(std::string_view session_id);

// After a tab of the session went: with no live tab left the session's
// Chromium is let go and, for a closed session, its folder removed later.
void after_tab_closed(std::string_view session_id);

// Whether a closed session's folder removal is still pending (tests).
bool profile_removal_pending(std::string_view session_id);
// A browser opened for the session again keeps its folder.
void cancel_profile_removal(std::string_view session_id);

}  // namespace nolm::embedded_browser
