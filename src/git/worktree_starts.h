#pragma once
// How a new session's worktree starts, and the snapshots its turns are
// compared with: origin's default branch, a worktree on an existing branch
// or on a pull request's head, the project's branches and HEAD, and a tree
// id of a folder's current content. Refs from outside reach git only after
// "--end-of-options", and are resolved to ids before use where git takes
// them positionally.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/codec.h"

namespace nolm::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Whether refs/remotes/origin/HEAD names "origin/<branch>".
asio::awaitable<bool> is_origin_default_branch(fs::path project, std::string branch);
// Fetches origin's default branch (20 seconds at most) and answers the ref
// to start from, "origin/<branch>"; none when origin has no HEAD. A failed
// fetch still answers the ref as it was.
asio::awaitable<std::optional<std::string>> fetch_origin_default(fs::path project);

// The worktree <project>/.claude/worktrees/<name> on the existing branch
// (local, or made from its remote), detached at its tip when another
// worktree has it checked out. Answers whether it is detached.
asio::awaitable<Result<bool>> add_worktree_for_branch(fs::path project, std::string name,
                                                      std::string branch);

// A pull request's head: the repository it lives in (host/owner/repo, as
// repo_slug_from_remote gives it) and its branch there.
struct PrHead {
  std::string branch;
  std::string repo;
};
NOLM_JSON_RECORD(PrHead, "PrHead", field("branch", &PrHead::branch), field("repo", &PrHead::repo))
// Fetches the head branch from the remote that points at its repository
// and makes the worktree on it; answers the branch checked out.
asio::awaitable<Result<std::string>> add_worktree_for_pull_request(PrHead head, fs::path project,
                                                                   std::string name);

asio::awaitable<std::optional<std::string>> head_commit(fs::path folder);

}  // namespace nolm::git
