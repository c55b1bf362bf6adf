/*
 * Decides whether a waiting task can be left to its user, so that its bot need not be nudged.
 * triage_stall takes the task's last agent message and the cached pull request of its branch, has
 * stall_verdict put both to a cheap model, and turns the verdict into true (drop the nudge) or
 * false (go ahead). A missing message or a failed model call ends in false, so the bot still hears
 * of the stall.
 */
#include "orchestration/stall_triage.h"

#include "base/log.h"
#include "git/session_branch.h"
#include "git/task_facts.h"
#include "harness/harness_names.h"
#include "orchestration/task_texts.h"
#include "stalls/cheap_answers.h"
#include "stalls/cheap_model.h"
#include "stalls/pr_cache.h"
#include "store/session_queries.h"
#include "store/session_updates.h"
#include "store/sessions_changed.h"
#include "store/text_tail.h"

namespace nolm::orchestration {

asio::awaitable<bots::TriageVerdict> stall_verdict(records::HarnessKind harness,
                                                   std::optional<uint32_t> ready,
                                                   std::string last_message,
                                                   std::optional<github::PrMark> pr,
                                                   std::string session_id) {
  // Bounds the prompt by keeping the end of the message: of 10000 characters, the last 4000 go to
  // the model.
  const std::string message = store::last_chars(last_message, 4000);
  std::string question = stalls::stall_triage_prompt(message, pr, ready);
  const auto started = std::chrono::steady_clock::now();
  auto ran = co_await stalls::ask_cheap_model(harness, std::move(question), kTriageSystem,
                                              "triaging a stall", kTriageLimit);
  if (!ran) {
    log_line("[stall triage err] " + log_safe(session_id) + ": " + log_safe(ran.error()));
    // The default verdict counts as Bot, which makes triage_stall return false.
    co_return bots::TriageVerdict{};
  }
  bots::TriageVerdict verdict = bots::read_triage_answer(ran->text, ready.has_value());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  log_line("[stall triage] " + log_safe(session_id) + ": " + log_safe(bots::debug_text(verdict)) +
           " on " + harness::harness_label(harness) + log_safe(ran->usage) + " in " +
           std::to_string(ms) + "ms");
  co_return verdict;
}

asio::awaitable<std::optional<github::PrMark>> task_pull_request(records::SessionIndexItem task) {
  auto branch = git::session_worktree_branch(task);
  if (!branch) co_return std::nullopt;
  std::optional<github::PrMark> chosen;
  // The callback fills chosen by reference, which holds because the call is awaited while this
  // frame is alive.
  co_await stalls::with_cached_prs(task.project_path, [&](const std::vector<github::PrMark>& prs) {
    chosen = git::pick_branch_pr(prs, *branch);
  });
  co_return chosen;
}

asio::awaitable<bool> triage_stall(records::HarnessKind harness, std::optional<uint32_t> ready,
                                   records::SessionIndexItem task, events::EventSink& sink) {
  auto message = co_await last_agent_message(task.session_id);
  if (!message) co_return false;
  auto pr = co_await task_pull_request(task);
  auto verdict =
      co_await stall_verdict(harness, ready, std::move(*message), std::move(pr), task.session_id);
  if (verdict.kind == bots::TriageVerdict::Kind::Bot) co_return false;

  // The task moved on while the model thought: leave it alone.
  auto again = co_await store::find_session(task.session_id);
  // The task argument is a snapshot from before the model call, which may take up to kTriageLimit.
  // A failed lookup or a vanished session counts as moved on too, so no need is written on an
  // outdated judgement.
  if (!again || !*again || (*again)->modified != task.modified ||
      (*again)->status == records::SessionStatus::InProgress)
    co_return true;
  // Neither the bot's turn nor a question for the user: nothing is stored and the nudge is
  // dropped.
  if (!verdict.ask) co_return true;

  auto set = co_await store::set_session_need(task.session_id, *verdict.ask);
  if (!set) {
    log_line("[stall triage need err] " + log_safe(task.session_id) + ": " + log_safe(set.error()));
    // With no need stored the user would not see the ask, so the bot gets the nudge instead.
    co_return false;
  }
  std::vector<std::string> ids{task.session_id};
  co_await store::emit_sessions_changed(std::move(ids), sink);
  co_return true;
}

}  // namespace nolm::orchestration
