/*
 * Checks a merged pull request against one task's branch and, on a match, hands the bot a line
 * about it. note_merged_pr asks gh for the head first, and only a head from the same repository
 * leads to live_branch, which may have to ask another machine. The answer tells the caller whether
 * to try again: false comes only from a failing gh or from output that is not JSON, while every
 * other mismatch counts as decided.
 */
#include "orchestration/merged_pr.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bots/task_updates.h"
#include "git/git_run.h"
#include "github/client/pulls.h"
#include "github/gh/gh_run.h"
#include "machines/machine_link.h"
#include "machines/server_list.h"
#include "remote/remote_tasks.h"
#include "store/forks.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

namespace {

constexpr std::chrono::seconds kMachineLimit{15};

// The branch the task's worktree has checked out now, here or on the
// machine that runs it; none on any failure.
asio::awaitable<std::optional<std::string>> live_branch(const records::SessionIndexItem& task) {
  if (task.worktree_removed) co_return std::nullopt;
  auto here = co_await store::find_session(task.session_id);
  if (here && *here) {
    // On a detached HEAD symbolic-ref fails quietly instead of printing "HEAD", so a bare commit
    // is not mistaken for a branch of that name.
    co_return co_await git::git_output((*here)->cwd,
                                       git::args_of("symbolic-ref", "--short", "-q", "HEAD"));
  }
  auto link = (co_await remote::remote_task_for(task.session_id)).value_or(std::nullopt);
  if (!link) co_return std::nullopt;
  auto machines = co_await machines::read_servers();
  if (!machines) co_return std::nullopt;
  auto machine = machines::find_machine_by_name(*machines, link->machine);
  if (!machine || machine->off) co_return std::nullopt;
  nlohmann::json args = {{"cwd", task.cwd}};
  auto status =
      co_await machines::ask_machine(*machine, "work_status", std::move(args), kMachineLimit);
  // The reply comes from another machine, so its shape is checked step by step; reading a string
  // out of another JSON type would throw.
  if (!status || !status->is_object()) co_return std::nullopt;
  auto branch = status->find("branch");
  if (branch == status->end() || !branch->is_string()) co_return std::nullopt;
  co_return branch->get<std::string>();
}

}  // namespace

asio::awaitable<bool> note_merged_pr(records::SessionIndexItem task, std::string url,
                                     uint64_t number) {
  // Asked before anything else, so a merge seen repeatedly costs no further gh call once it has
  // been reported.
  if (bots::pr_reported(task.session_id, number)) co_return true;
  auto repo = github::pull_request_repo(url);
  if (!repo) co_return true;
  const std::string pr = std::to_string(number);
  std::vector<std::string> args = {"pr", "view", pr, "--json", "headRefName,isCrossRepository"};
  auto shown = co_await github::run_gh("github:" + *repo, std::move(args));
  if (!shown) {
    log_line("[bot since err] PR #" + pr + ": " + log_safe(shown.error()));
    co_return false;
  }
  // With exceptions turned off, unreadable text gives a discarded value, which the next check
  // turns into a retry.
  auto value = nlohmann::json::parse(*shown, nullptr, false);
  if (value.is_discarded()) {
    log_line("[bot since err] PR #" + pr + ": gh did not answer JSON");
    co_return false;
  }
  if (!value.is_object()) co_return true;
  auto cross = value.find("isCrossRepository");
  auto head = value.find("headRefName");
  // A fork can have a branch with the task's name, so a matching name proves nothing across
  // repositories. Only a literal false passes; a missing field, null or another type ends the
  // check as decided.
  if (cross == value.end() || *cross != false || head == value.end() || !head->is_string())
    co_return true;
  const auto live = co_await live_branch(task);
  // The view points into live, which therefore has to stay a named local until this call is done.
  const auto branch =
      store::session_branch(task, live ? std::optional<std::string_view>(*live) : std::nullopt);
  if (!branch || *branch != head->get<std::string>()) co_return true;
  std::string line = "its PR #" + pr + " was merged";
  co_await bots::report_since_last_turn(number, std::move(line), std::move(task));
  co_return true;
}

}  // namespace nolm::orchestration
