#pragma once
// The rows of the commands that read sessions from the store: a session with its
// events, older pages, chosen calls, what follows given events, the index
// and one entry, subagent runs and attachment pages.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> session_query_rows();

}  // namespace nolm::dispatch
