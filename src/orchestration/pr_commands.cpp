/*
 * Connects command names to the coroutines that carry out pull-request and gh actions. Each body
 * makes a single call into the GitHub client or `merge_pr` and returns its result unchanged, so
 * errors reach the dispatcher as the callee shaped them. `bind_pr_commands` gathers the names and
 * bodies in one table and installs it.
 */
#include "orchestration/pr_commands.h"

#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "github/client/gh_account.h"
#include "github/client/pr_actions.h"
#include "orchestration/merge_pr.h"
#include "orchestration/pr_args.h"
#include "runtime/clock.h"

namespace nolm::orchestration {
namespace {

github::MergeFlag flag_of(records::MergeMethod method) {
  switch (method) {
    case records::MergeMethod::Squash:
      return github::MergeFlag::Squash;
    case records::MergeMethod::Rebase:
      return github::MergeFlag::Rebase;
    // Leaves the switch for the final return, which also covers a value outside the enum. Without
    // a default label, a compiler that warns on unhandled enumerators can point out a new method.
    case records::MergeMethod::Merge:
      break;
  }
  return github::MergeFlag::Merge;
}

asio::awaitable<Result<bool>> merge_pr_body(MergePrArgs a, events::EventSink& sink) {
  MergeRequest request{std::move(a.cwd), a.number, flag_of(a.method), std::move(a.settle)};
  co_return co_await merge_pr(std::move(request), sink);
}

asio::awaitable<git::MergeAccess> merge_access_body(dispatch::CwdArgs a) {
  co_return co_await github::merge_access(std::move(a.cwd), runtime::Clock::system());
}

asio::awaitable<bool> recheck_gh_body(dispatch::EmptyArgs) {
  co_return co_await github::recheck_gh();
}

asio::awaitable<Result<bool>> install_gh_body(dispatch::EmptyArgs) {
  co_return co_await github::install_gh(github::homebrew());
}

// The error type is `PrUnavailable` instead of the plain error of the other bodies, and it is
// passed on as it is.
asio::awaitable<std::expected<git::PrDetail, issues::PrUnavailable>> pr_detail_body(
    PrNumberArgs a) {
  co_return co_await github::pr_detail(std::move(a.cwd), a.number);
}

asio::awaitable<Result<>> delete_branch_body(PrNumberArgs a) {
  co_return co_await github::delete_branch(std::move(a.cwd), a.number);
}

asio::awaitable<Result<>> mark_pr_ready_body(PrNumberArgs a) {
  co_return co_await github::mark_pr_ready(std::move(a.cwd), a.number);
}

asio::awaitable<Result<>> reopen_pr_body(PrNumberArgs a) {
  co_return co_await github::reopen_pr(std::move(a.cwd), a.number);
}

}  // namespace

void bind_pr_commands() {
  // Static storage keeps the rows alive after this function returns. A new command needs a body
  // above and a row here.
  static const dispatch::Row rows[] = {
      {"merge_pr", merge_pr_body},           {"merge_access", merge_access_body},
      {"recheck_gh", recheck_gh_body},       {"install_gh", install_gh_body},
      {"pr_detail", pr_detail_body},         {"delete_branch", delete_branch_body},
      {"mark_pr_ready", mark_pr_ready_body}, {"reopen_pr", reopen_pr_body},
  };
  dispatch::install_rows(rows);
}

}  // namespace nolm::orchestration
