#pragma once
// Binds the session and turn commands over the session engine and the
// store: sending (a new session too), a pull request's session, forking,
// switching agents, interrupting, taking back a queued message, stopping a
// background task, answering cards, deleting, marking read, detaching,
// removing a worktree and the auto-continue switch.

namespace nolm::dispatch {

void bind_session_bodies();

}  // namespace nolm::dispatch
