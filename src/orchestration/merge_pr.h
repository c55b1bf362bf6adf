#pragma once
// Merging a task's pull request from the interface: gh merges (its refusal
// is the answer unless the pull request reads merged all the same), every
// bot task still on the head branch has its bot told, and a named task is
// settled in the background.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "github/client/pr_actions.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

struct MergeRequest {
  std::string location;  // a folder or "github:owner/name"
  uint64_t number = 0;
  github::MergeFlag flag = github::MergeFlag::Merge;
  std::optional<std::string> settle;  // a task session to settle afterwards
};

// True when a settle session was named (its settling started), else false;
// gh's refusal as gh words it.
asio::awaitable<Result<bool>> merge_pr(MergeRequest request, events::EventSink& sink);

// The tasks a merge concerns, each once, first occurrence kept: the settle
// session, the tasks of other machines whose reported pull request it is
// (for a reference), then this index's open bot tasks at the location.
asio::awaitable<std::vector<records::SessionIndexItem>> merge_touched_tasks(
    std::string location, uint64_t number, std::optional<std::string> settle);

// This index, else the stall records of other machines' tasks, else (only
// for a task this machine started elsewhere) the machines themselves.
asio::awaitable<std::optional<records::SessionIndexItem>> find_task_entry(std::string session_id);

// The branch the task has out now, here or on its machine; none when its
// worktree is gone or nobody can tell.
asio::awaitable<std::optional<std::string>> task_live_branch(records::SessionIndexItem task);

// The live branch while the worktree stands and it has a name, else the
// recorded one.
std::optional<std::string> session_branch(const records::SessionIndexItem& entry,
                                          const std::optional<std::string>& live);

}  // namespace nolm::orchestration
