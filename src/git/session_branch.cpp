/*
 * Asks git for the checked-out branch, or works one out from an index entry without running git.
 */
#include "git/session_branch.h"

#include "git/git_run.h"
#include "git/worktrees.h"

namespace nolm::git {

boost::asio::awaitable<std::optional<std::string>> current_branch(std::filesystem::path folder) {
  // With -q a detached HEAD fails without an error message.
  GitArgs args = args_of("symbolic-ref", "--short", "-q", "HEAD");
  auto branch = co_await git_output(folder, std::move(args));
  co_return branch;
}

std::optional<std::string> session_worktree_branch(const records::SessionIndexItem& item) {
  if (item.worktree_name && !item.worktree_removed) return worktree_name(*item.worktree_name);
  return item.branch;
}

}  // namespace nolm::git
