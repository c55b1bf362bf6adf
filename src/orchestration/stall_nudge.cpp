/*
 * Sends one message about a stalled task to whoever oversees it and keeps the same stall from
 * being nudged twice. nudge_stalled_task looks the task up, passes it to its machine when there is
 * no local session, and otherwise picks the overseer and claims the nudge_key. Only with that
 * claim does deliver_stall_nudge run: it may let triage settle the stall, else it builds the text,
 * marks the key as sending and sends. The order in the stall store is claim, mark when a message
 * goes out, then record on success or release on failure.
 */
#include "orchestration/stall_nudge.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crash_points.h"
#include "bots/bot_lookups.h"
#include "orchestration/machine_ask.h"
#include "orchestration/messages.h"
#include "orchestration/stall_triage.h"
#include "orchestration/task_texts.h"
#include "remote/parent_reports.h"
#include "remote/remote_tasks.h"
#include "stalls/stall_store.h"
#include "store/session_queries.h"
#include "store/session_updates.h"
#include "store/sessions_changed.h"

namespace nolm::orchestration {
namespace {

using records::SessionIndexItem;

asio::awaitable<Result<bool>> nudge_on_machine(std::string session_id,
                                               std::optional<std::string> problem,
                                               std::optional<uint32_t> ready,
                                               std::optional<std::string> judged) {
  auto link_or = co_await remote::remote_task_for(session_id);
  auto link = CO_TRY(std::move(link_or));
  // A session that is neither here nor linked to a machine is an error rather than false, so the
  // caller can tell it from a nudge that is not due.
  if (!link) co_return std::unexpected("no session " + session_id);
  auto machine = co_await machine_by_id(link->machine);
  if (!machine) co_return std::unexpected("no machine for " + session_id);
  // Absent options travel as JSON null, so the request has the same four keys either way.
  nlohmann::json args = {{"sessionId", session_id},
                         {"problem", problem ? nlohmann::json(*problem) : nlohmann::json()},
                         {"ready", ready ? nlohmann::json(*ready) : nlohmann::json()},
                         {"judged", judged ? nlohmann::json(*judged) : nlohmann::json()}};
  auto answer_or = co_await ask_other_machine(std::move(*machine), "nudge_bot", std::move(args),
                                              kNudgeMachineLimit);
  auto answer = CO_TRY(std::move(answer_or));
  // Only a plain JSON false means no nudge was due; any other answer, null included, counts as
  // taken care of.
  co_return !(answer.is_boolean() && !answer.get<bool>());
}

struct Delivery {
  SessionIndexItem task;
  NudgeTarget target;
  std::optional<SessionIndexItem> bot_chat;  // only when the overseer is the chat
  std::optional<std::string> problem;
  std::optional<uint32_t> ready;
  std::string key;
};

// True when a message went out or triage settled the stall.
asio::awaitable<Result<>> deliver_stall_nudge(const Delivery& d, events::EventSink& sink) {
  const auto& task = d.task;
  // The change is announced after the store update, so a listener that reloads on it finds the
  // need gone.
  if (!d.problem && d.ready && task.need) {
    CO_TRY_DISCARD(co_await store::set_session_need(task.session_id, std::nullopt));
    std::vector<std::string> ids{task.session_id};
    co_await store::emit_sessions_changed(std::move(ids), sink);
  }
  // Triage runs only without a known problem and with the bot's own chat as overseer. When it
  // settles the stall no message goes out, yet the caller still records the nudge as done.
  if (!d.problem && d.bot_chat) {
    bool settled = co_await triage_stall(d.bot_chat->harness, d.ready, task, sink);
    if (settled) co_return Result<>{};
  }

  const std::string age = age_text(task.modified);
  std::string text;
  if (d.problem) {
    text = "Stall nudge: this task has sat untouched for " + age + ". " + *d.problem;
  } else {
    // Read before the key is marked as sending, so a failure here ends with nothing sent and only
    // the claim to release.
    auto last_or = co_await last_agent_message(task.session_id);
    auto last = CO_TRY(std::move(last_or));
    if (d.ready) {
      text = "Stall nudge: this task's PR #" + std::to_string(*d.ready) +
             " is ready to merge and has sat for " + age +
             "; the user merges it from the card. Its last message:\n\n" + last;
    } else {
      text = "Stall nudge: this task has sat idle for " + age +
             ", waiting on the user. Its last message:\n\n" + last;
    }
  }

  // Kept before it goes: a kill after the send must not bring a second
  // one. A kill in between loses this one nudge only.
  co_await stalls::mark_nudge_sending(d.key);
  crash_point("stall nudge marked");
  if (std::holds_alternative<RemoteParent>(d.target)) {
    CO_TRY_VOID(co_await remote::push_parent_report(
        std::move(text), task.session_id, task.parent_session_id.value_or(""), task.title));
    co_return Result<>{};
  }
  // NoNudge cannot get here, since nudge_stalled_task returns before the claim, so the remaining
  // case is the overseer's id.
  const std::string& overseer = std::get<std::string>(d.target);
  CO_TRY_DISCARD(co_await send_session_message(overseer, std::move(text), task.session_id,
                                               std::nullopt, sink));
  crash_point("stall nudge sent");
  co_return Result<>{};
}

}  // namespace

std::string nudge_key(const SessionIndexItem& task, const std::optional<std::string>& problem,
                      std::optional<uint32_t> ready) {
  std::string kind;
  if (problem) {
    kind = "fix:" + *problem;
  } else if (ready) {
    kind = "ready:" + std::to_string(*ready);
  } else {
    kind = "waiting";
  }
  // The modified stamp makes each stall its own: a task that moves and stalls again gets a new key
  // and can be nudged again. Id s1 with stamp M and ready 12 gives "s1:M:ready:12".
  return task.session_id + ":" + task.modified + ":" + kind;
}

NudgeTarget nudge_target(const SessionIndexItem& task,
                         const std::optional<SessionIndexItem>& overseer, bool owes_remote_parent) {
  if (task.archived) return NoNudge{};
  if (!overseer) return owes_remote_parent ? NudgeTarget{RemoteParent{}} : NudgeTarget{NoNudge{}};
  // A task that is its own overseer, as a bot's chat is, gets no nudge; it would be a message to
  // itself.
  if (overseer->archived || overseer->session_id == task.session_id) return NoNudge{};
  return overseer->session_id;
}

asio::awaitable<Result<bool>> nudge_stalled_task(std::string session_id,
                                                 std::optional<std::string> problem,
                                                 std::optional<uint32_t> ready,
                                                 std::optional<std::string> judged,
                                                 events::EventSink& sink) {
  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  if (!found) {
    co_return co_await nudge_on_machine(std::move(session_id), std::move(problem), ready,
                                        std::move(judged));
  }
  SessionIndexItem task = std::move(*found);
  if (task.status == records::SessionStatus::InProgress) co_return false;
  // `judged` is the modified stamp the caller based its verdict on. A different stamp now means
  // the task has moved since, so the verdict no longer holds.
  if (judged && *judged != task.modified) co_return false;

  std::optional<SessionIndexItem> overseer;
  std::optional<SessionIndexItem> triage_chat;
  bool remote_parent = false;
  auto chat = co_await bots::nearest_bot_chat(task);
  if (chat) {
    if (chat->session_id == task.session_id) {
      overseer = task;
    } else {
      auto ancestor = co_await store::ancestor_session(task);
      overseer = CO_TRY(std::move(ancestor));
      // Triage is only for a task whose nearest ancestor is the bot's chat itself. With a parent
      // task in between, that parent is the overseer and triage_chat stays empty.
      if (overseer && overseer->session_id == chat->session_id) triage_chat = *chat;
    }
  } else {
    remote_parent = co_await remote::parent_report_for(task.session_id);
  }
  NudgeTarget target = nudge_target(task, overseer, remote_parent);
  if (std::holds_alternative<NoNudge>(target)) co_return false;

  const std::string key = nudge_key(task, problem, ready);
  // A refused claim means this stall is already handled or under way in another call, which
  // callers see as true.
  if (!co_await stalls::claim_nudge(key)) co_return true;

  // The key has to be built before this point, because task and problem are moved away here.
  Delivery delivery{
      std::move(task), std::move(target), std::move(triage_chat), std::move(problem), ready, key};
  auto delivered = co_await deliver_stall_nudge(delivery, sink);
  if (!delivered) {
    // Giving the claim back lets a later call try the same stall again.
    co_await stalls::release_nudge(key);
    co_return std::unexpected(delivered.error());
  }
  co_await stalls::record_nudge(key);
  co_return true;
}

}  // namespace nolm::orchestration
