#pragma once
// The remote a branch pushes to, as the detached-worktree note names it.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nolm::git {

namespace asio = boost::asio;

// "branch.{}.remote" unless unset or "."; else the first remote, in sorted
// order, with "refs/remotes/{remote}/{branch}"; else the first remote. None
// when the repository has no remote or git fails.
asio::awaitable<std::optional<std::string>> branch_remote(std::filesystem::path folder,
                                                          std::string branch);

}  // namespace nolm::git
