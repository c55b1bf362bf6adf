#pragma once
// Reserving a worktree name for a project: free in the session index, as a
// branch and as a folder. No git worktree is made here.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::engine {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> create_worktree(std::string project,
                                                     std::optional<std::string> wanted);

}  // namespace nolm::engine
