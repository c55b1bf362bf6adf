#pragma once
// Removing a session's worktree while the session stays: its agent ends,
// the folder and branch go, and the entry points at the project's main
// folder from then on. Hidden children lose their worktrees first.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"

namespace nolm::engine {

namespace asio = boost::asio;

asio::awaitable<Result<records::SessionIndexItem>> remove_session_worktree(std::string session_id);

struct WorktreeRemoval {
  records::SessionIndexItem item;
  bool folder_existed = false;
};
asio::awaitable<Result<WorktreeRemoval>> remove_one_worktree(std::string session_id,
                                                             bool with_children);
// The folder and branch that the entry names; answers whether the folder
// was there.
asio::awaitable<Result<bool>> remove_entry_worktree(records::SessionIndexItem entry);

}  // namespace nolm::engine
