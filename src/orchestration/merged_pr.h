#pragma once
// Telling a task's bot that the task's pull request was merged, once the
// merged pull request is seen to carry the task's own branch.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Records "its PR #{} was merged" for the task's bot, at most once per task
// and number (a line that already named the number counts), when gh shows
// the pull request's head is the task's branch in the same repository. A
// failing gh is logged as "[bot since err] PR #{}: {}" and answers false,
// so that the caller checks again when it next sees the merge; true once the
// check was decided.
asio::awaitable<bool> note_merged_pr(records::SessionIndexItem task, std::string url,
                                     uint64_t number);

}  // namespace nolm::orchestration
