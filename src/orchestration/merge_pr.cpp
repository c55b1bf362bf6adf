/*
 * Carries a merge from gh's answer to the bots and the background settling. merge_pr collects
 * candidate tasks through merge_touched_tasks, then keeps those whose current branch, found by
 * task_live_branch and session_branch, equals the pull request's head. The location is either a
 * folder or a GitHub reference, and this decides whether tasks of other machines are searched.
 * Failures after the merge itself cost at most a note to a bot; they never turn the merge into an
 * error.
 */
#include "orchestration/merge_pr.h"

#include <set>

#include "analytics/feature_usage.h"
#include "bots/bot_lookups.h"
#include "bots/session_notes.h"
#include "bots/task_updates.h"
#include "git/session_branch.h"
#include "github/client/pulls.h"
#include "github/gh/gh_run.h"
#include "orchestration/machine_ask.h"
#include "orchestration/settle_after_merge.h"
#include "remote/remote_tasks.h"
#include "runtime/background.h"
#include "stalls/stall_tracker.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

// The lookups run from cheapest to dearest, and the first hit ends the search. A link lookup that
// fails counts as no link, so the machines are then not asked.
asio::awaitable<std::optional<records::SessionIndexItem>> find_task_entry(std::string session_id) {
  auto here = co_await store::find_session(session_id);
  if (here && *here) co_return std::move(**here);
  if (auto reported = co_await stalls::cached_remote_session(session_id)) co_return reported;
  auto link = (co_await remote::remote_task_for(session_id)).value_or(std::nullopt);
  if (!link) co_return std::nullopt;
  auto remote = co_await find_remote_session(std::move(session_id));
  if (!remote) co_return std::nullopt;
  co_return std::move(remote->item);
}

// The given entry may be an older copy or come from another machine, so the worktree flag is
// checked again on this index's own entry, whose folder is the one git reads.
asio::awaitable<std::optional<std::string>> task_live_branch(records::SessionIndexItem task) {
  if (task.worktree_removed) co_return std::nullopt;
  auto here = co_await store::find_session(task.session_id);
  if (here && *here) {
    if ((*here)->worktree_removed) co_return std::nullopt;
    co_return co_await git::current_branch((*here)->cwd);
  }
  auto link = (co_await remote::remote_task_for(task.session_id)).value_or(std::nullopt);
  if (!link) co_return std::nullopt;
  co_return co_await remote_current_branch(link->machine, task.cwd);
}

std::optional<std::string> session_branch(const records::SessionIndexItem& entry,
                                          const std::optional<std::string>& live) {
  if (!entry.worktree_removed && live && !live->empty()) return live;
  return entry.branch;
}

// The settle session goes in first, so its entry wins when the same task turns up again in a later
// search.
asio::awaitable<std::vector<records::SessionIndexItem>> merge_touched_tasks(
    std::string location, uint64_t number, std::optional<std::string> settle) {
  std::vector<records::SessionIndexItem> found;
  if (settle) {
    if (auto entry = co_await find_task_entry(*settle)) found.push_back(std::move(*entry));
  }
  if (auto repo = github::strip_github_prefix(location)) {
    // Pull request numbers repeat between repositories, so number 12 counts only together with the
    // repository read from its address.
    auto same_pr = [&repo, number](const github::PrMark& pr) {
      return pr.number == number && github::pull_request_repo(pr.url) == *repo;
    };
    auto elsewhere = co_await stalls::remote_tasks_with_pr(same_pr);
    for (auto& entry : elsewhere) found.push_back(std::move(entry));
  }
  auto here = co_await bots::open_bot_tasks_where([&location](const records::SessionIndexItem& e) {
    return bots::same_path(e.project_path, location) || bots::same_path(e.cwd, location);
  });
  for (auto& entry : here) found.push_back(std::move(entry));

  std::vector<records::SessionIndexItem> once;
  std::set<std::string> seen;
  for (auto& entry : found) {
    // The set takes its own copy of the id before the entry is moved out, and insert reports true
    // only for an id not seen before.
    if (seen.insert(entry.session_id).second) once.push_back(std::move(entry));
  }
  co_return once;
}

namespace {

// The text parameters are taken by value because this coroutine outlives merge_pr's frame. The
// sink stays a reference and has to outlive the background work.
asio::awaitable<void> settle_after(std::string location, uint64_t number, std::string session_id,
                                   events::EventSink& sink) {
  co_await settle_merged_task(std::move(session_id), std::move(location), number, sink);
}

}  // namespace

asio::awaitable<Result<bool>> merge_pr(MergeRequest request, events::EventSink& sink) {
  auto merged = co_await github::merge_pull_request(request.location, request.number, request.flag);
  // A refusal from gh is checked against the pull request's state, so one that was already merged
  // still gets its notes and its settling.
  if (!merged && !co_await github::pr_is_merged(request.location, request.number))
    co_return std::unexpected(merged.error());
  analytics::track_feature_used("pr_merged");

  auto touched = co_await merge_touched_tasks(request.location, request.number, request.settle);
  if (!touched.empty()) {
    auto head = co_await github::pr_head_branch(request.location, request.number);
    // Without a head branch no task can be matched, so the notes are skipped while settling still
    // goes ahead.
    if (head && *head) {
      const std::string note = "the user merged its PR #" + std::to_string(request.number);
      for (auto& task : touched) {
        auto live = co_await task_live_branch(task);
        auto branch = session_branch(task, live);
        // A task recorded on "fix-a" that now has "fix-b" checked out is skipped when "fix-a" is
        // merged, because the live branch comes first.
        if (!branch || *branch != **head) continue;
        co_await bots::report_since_last_turn(request.number, note, std::move(task));
      }
    }
  }

  // False is still a success here: the pull request is merged and nothing is being settled. The
  // request's fields are moved from only below, after their last use.
  if (!request.settle) co_return false;
  runtime::spawn_background(
      settle_after(std::move(request.location), request.number, std::move(*request.settle), sink));
  co_return true;
}

}  // namespace nolm::orchestration
