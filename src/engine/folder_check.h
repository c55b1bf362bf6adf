#pragma once
// Checks the send path runs before an agent starts in a folder: the folder
// must still be there, and a worktree detached at another tree's branch gets
// a note on how to commit and push from it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::engine {

namespace asio = boost::asio;

// "{label} {path} no longer exists. Restore it, or remove the project from
// Nolm." unless `path` is a directory (links followed); never the system's
// own error.
asio::awaitable<Result<>> require_folder(std::string path, std::string label);

// The note for an agent whose worktree is detached at `branch`'s tip because
// another tree has it checked out; the push advice names the branch's remote
// in `folder`, or says there is none. Never fails.
asio::awaitable<std::string> detached_branch_note(std::string folder, std::string branch);

}  // namespace nolm::engine
