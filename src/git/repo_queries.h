#pragma once
// Questions about a repository, each answered by git run in the folder:
// whether it is one, its remotes and default branch, its branches and their
// commits, and switching branches. Revisions from outside reach git after
// "--end-of-options".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "git/git_readers.h"

namespace nolm::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The remote host whose repositories count as GitHub's, unless GH_HOST
// names another (an Enterprise host gh is pointed at).
inline constexpr std::string_view kGithubHost = "github.com";
// GH_HOST's host without a port when it is set, else kGithubHost.
std::string github_host();

struct BranchList {
  std::optional<std::string> current;        // none when HEAD is detached
  std::vector<std::string> branches;         // local, in git's ref order
  std::vector<std::string> remote_branches;  // only on remotes, without the remote's name
  std::optional<std::string> default_base;   // such as "origin/main"
  uint32_t dirty = 0;

  friend bool operator==(const BranchList&, const BranchList&) = default;
};

asio::awaitable<bool> is_git_repo(fs::path folder);
// The tree id of HEAD; the empty tree's in a repository without commits;
// none outside a repository.
asio::awaitable<std::optional<std::string>> head_tree(fs::path folder);
// The identity of origin's URL.
asio::awaitable<std::optional<std::string>> repo_slug(fs::path folder);
// "owner/name" of the first remote on GitHub.
asio::awaitable<std::optional<std::string>> github_remotes(fs::path folder);
asio::awaitable<bool> has_github_remote(fs::path folder);
// The remote whose URL has this identity, else one with the same owner/name
// on another host.
asio::awaitable<std::optional<std::string>> remote_for_repo(fs::path folder, std::string identity);
// The remote default branch, such as "origin/main".
asio::awaitable<std::optional<std::string>> default_branch(fs::path folder);
asio::awaitable<bool> is_default_branch(fs::path folder, std::string branch);
// The remote a branch belongs to: its configured remote, else the first
// (origin first) that has it, else the first remote.
asio::awaitable<std::optional<std::string>> remote_for_branch(fs::path folder, std::string branch);
// The full commit id a revision names.
asio::awaitable<std::optional<std::string>> resolve_commit(fs::path folder, std::string revision);
// True when y names a commit and x is not an ancestor of y.
asio::awaitable<bool> has_commits_not_in(fs::path folder, std::string x, std::string y);
// Whether some worktree of `folder`'s repository has the branch checked out.
asio::awaitable<bool> worktree_for_branch(fs::path folder, std::string branch);
// The folder of the worktree of `folder`'s repository (the main one among
// them) that has the branch checked out; none when no worktree has it.
asio::awaitable<std::optional<std::string>> branch_checkout_folder(fs::path folder,
                                                                   std::string branch);
asio::awaitable<uint32_t> dirty_count(fs::path folder);
asio::awaitable<BranchList> list_branches(fs::path folder);
// Switches to a local branch, stashing the changes first when asked.
asio::awaitable<Result<BranchList>> checkout_branch(fs::path folder, std::string branch,
                                                    bool stash);
// A page of HEAD's commits: at most 200, at least 1.
asio::awaitable<std::vector<Commit>> log_commits(fs::path folder, uint32_t limit, uint32_t skip);
// A page of the current branch's own commits since it forked, first parent only.
asio::awaitable<std::vector<Commit>> log_branch_commits(fs::path folder, uint32_t limit,
                                                        uint32_t skip);
// For each identity, the first folder with a remote that points at it.
asio::awaitable<std::map<std::string, std::string>> repo_checkouts(
    std::vector<std::string> folders, std::vector<std::string> identities);

}  // namespace nolm::git
