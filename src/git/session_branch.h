#pragma once
// Which branch a session works on: the one checked out in its folder, or
// the one its index entry names.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/session_index_item.h"

namespace nolm::git {

// `git symbolic-ref --short -q HEAD` in the folder, trimmed; none when git
// fails, a detached head included.
boost::asio::awaitable<std::optional<std::string>> current_branch(std::filesystem::path folder);

// "worktree-{name}" while the entry names a worktree that was not removed,
// else its recorded branch, else none.
std::optional<std::string> session_worktree_branch(const records::SessionIndexItem& item);

}  // namespace nolm::git
