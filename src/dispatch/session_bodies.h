#pragma once
// The rows of the session and turn commands over the session engine and the
// store: sending (a new session too), a pull request's session, forking,
// switching agents, interrupting, taking back a queued message, stopping a
// background task, answering cards, deleting, marking read, detaching,
// removing a worktree and the auto-continue switch.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> session_rows();

}  // namespace nolm::dispatch
