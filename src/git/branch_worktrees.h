#pragma once
// Starting from what the local repository may not know yet: the remote
// default branch brought up to date, a base named on another machine, and
// session worktrees on an existing branch or a pull request's head branch.
// Everything that talks to a remote has a time limit and never prompts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline constexpr milliseconds kDefaultBaseFetchLimit = std::chrono::seconds(20);
inline constexpr milliseconds kBranchFetchLimit = std::chrono::seconds(60);

// A branch as another repository calls it: the pull request's head, or an
// existing branch of one of this repository's remotes.
struct BranchSource {
  std::string branch;
  std::string repo;          // host/owner/name, as repo_slug_from_remote gives it
  bool allow_ahead = false;  // a local branch with extra commits may be used as it is
  // Detached at the branch's tip even when no worktree has the branch: another
  // session works on it.
  bool detach = false;
};

struct BranchWorktree {
  bool detached = false;
};

// default_branch after trying to fetch it from origin; a slow or failed
// fetch is logged and the last fetched state stands.
asio::awaitable<std::optional<std::string>> refresh_default_base(
    fs::path repo, milliseconds limit = kDefaultBaseFetchLimit);
// A name git takes as a branch ("check-ref-format --branch" in `repo`, any
// folder will do), never an option.
asio::awaitable<bool> is_branch_name(const fs::path& repo, const std::string& branch);
// Whether the name is a branch here, in a remote-tracking ref, or on its remote.
asio::awaitable<bool> resolve_base_ref(fs::path repo, std::string name,
                                       milliseconds limit = kBranchFetchLimit);
// A revision that names a commit here, fetched from origin when it did not,
// however long the fetch takes (a commit of another machine may bring much).
asio::awaitable<Result<std::string>> ensure_commit(fs::path repo, std::string revision);
// The worktree `name` on the source branch, fetched from the remote that
// points at its repository; detached when another worktree has it out.
asio::awaitable<Result<BranchWorktree>> add_pr_worktree(fs::path repo, std::string name,
                                                        BranchSource source,
                                                        milliseconds limit = kBranchFetchLimit);
// The worktree `name` on an existing branch: its remote copy when there is
// one, else the local branch.
asio::awaitable<Result<BranchWorktree>> add_branch_worktree(fs::path repo, std::string name,
                                                            std::string branch,
                                                            milliseconds limit = kBranchFetchLimit);

}  // namespace nolm::git
