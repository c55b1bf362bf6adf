/*
 * Runs the git commands: a body unpacks its argument record, awaits one git call and returns that
 * result unchanged. git_rows pairs the command names with the bodies and is the only way in from
 * outside, as the bodies sit in an unnamed namespace. The return type decides how a command can
 * end: a Result can carry a failure message, an optional can be empty, and a plain value has no
 * error side.
 */
#include "dispatch/git_bodies.h"

#include "dispatch/common_args.h"
#include "dispatch/git_args.h"
#include "dispatch/rows.h"
#include "git/git_json.h"
#include "git/repo_queries.h"
#include "git/snapshots.h"
#include "git/work_status.h"

namespace nolm::dispatch {

namespace {

// The record is a by-value parameter, so the coroutine frame owns its strings across the
// suspension; a reference could dangle once the caller's argument is gone.
asio::awaitable<git::BranchList> list_branches_body(CwdArgs a) {
  co_return co_await git::list_branches(std::move(a.cwd));
}
asio::awaitable<Result<git::BranchList>> checkout_branch_body(CheckoutBranchArgs a) {
  co_return co_await git::checkout_branch(std::move(a.cwd), std::move(a.branch), a.stash);
}
// An empty optional is not a failure: encode_answer turns it into a successful null.
asio::awaitable<std::optional<std::string>> head_tree_body(CwdArgs a) {
  co_return co_await git::head_tree(std::move(a.cwd));
}
asio::awaitable<Result<git::Changes>> changes_since_body(ChangesSinceArgs a) {
  co_return co_await git::changes_since(std::move(a.cwd), std::move(a.baseline), std::move(a.head));
}
asio::awaitable<Result<git::FileChange>> file_change_body(FileChangeArgs a) {
  co_return co_await git::file_change(std::move(a.cwd), std::move(a.base), std::move(a.head),
                                      std::move(a.path), std::move(a.old_path));
}
asio::awaitable<git::WorkStatus> work_status_body(CwdArgs a) {
  co_return co_await git::query_work_status(std::move(a.cwd));
}
asio::awaitable<std::vector<git::Commit>> log_commits_body(LogCommitsArgs a) {
  co_return co_await git::log_commits(std::move(a.cwd), a.limit, a.skip);
}
asio::awaitable<std::vector<git::Commit>> log_branch_commits_body(LogCommitsArgs a) {
  co_return co_await git::log_branch_commits(std::move(a.cwd), a.limit, a.skip);
}
asio::awaitable<std::map<std::string, std::string>> repo_checkouts_body(RepoCheckoutsArgs a) {
  co_return co_await git::repo_checkouts(std::move(a.paths), std::move(a.repos));
}
// "owner/name" of the folder's GitHub remote; null without one.
asio::awaitable<std::optional<std::string>> github_repo_body(CwdArgs a) {
  co_return co_await git::github_remotes(std::move(a.cwd));
}

}  // namespace

std::span<const Row> git_rows() {
  // Built on the first call and kept until the program ends. Without static the returned span
  // would point at a dead array.
  static const Row rows[] = {
      {"list_branches", list_branches_body},   {"checkout_branch", checkout_branch_body},
      {"head_tree", head_tree_body},           {"changes_since", changes_since_body},
      {"file_change", file_change_body},       {"work_status", work_status_body},
      {"log_commits", log_commits_body},       {"log_branch_commits", log_branch_commits_body},
      {"repo_checkouts", repo_checkouts_body}, {"github_repo", github_repo_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
