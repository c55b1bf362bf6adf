/*
 * Moves a session to another agent program while holding its slot's lock from the first check to
 * the last write. The refusals come before the old agent is taken out of the slot. After that the
 * agent is retired, the log gets an AgentSwitched event, and the index entry is rewritten. The
 * search for a conversation has to run before that event is recorded, because it stops at the
 * newest switch in the log.
 */
#include "engine/harness_switch.h"

#include <algorithm>

#include "base/require.h"
#include "bots/handoffs.h"
#include "bots/session_notes.h"
#include "engine/harness_labels.h"
#include "engine/live_sessions.h"
#include "engine/recording.h"
#include "events/event_sink.h"
#include "harness/agent_lookup.h"
#include "harness/install_hint.h"
#include "records/agent_event.h"
#include "store/session_index.h"
#include "store/session_log.h"
#include "store/session_log_reader.h"
#include "store/session_queries.h"

namespace nolm::engine {

namespace {

using Kind = records::HarnessKind::Kind;

// Other payloads, such as AgentSwitched, bear a harness's stamp too but are no sign that it worked
// in the session.
bool is_conversation_event(const records::AgentEventPayload& payload) {
  return std::holds_alternative<records::TurnStarted>(payload) ||
         std::holds_alternative<records::TurnCompleted>(payload) ||
         std::holds_alternative<records::UserMessage>(payload) ||
         std::holds_alternative<records::AssistantText>(payload) ||
         std::holds_alternative<records::ToolCallStarted>(payload) ||
         std::holds_alternative<records::ToolCallCompleted>(payload);
}

// Claude Code, pi and Grok keep their conversations and pick them up again;
// Codex, fx and OpenCode start over.
bool resumes_own_conversation(const records::HarnessKind& harness) {
  // Unknown counts as resuming here, but switch_harness never gets this far with it:
  // check_installed has refused such a target by then.
  switch (harness.kind()) {
    case Kind::ClaudeCode:
    case Kind::Pi:
    case Kind::Grok:
    case Kind::Unknown:
      return true;
    case Kind::Codex:
    case Kind::Fx:
    case Kind::OpenCode:
      break;
  }
  return false;
}

// An Unknown harness is refused without looking for its program, with the same message as one that
// is missing.
asio::awaitable<Result<>> check_installed(const records::HarnessKind& target) {
  const bool known = target.kind() != Kind::Unknown;
  if (known && co_await harness::harness_installed(target)) co_return Result<>{};
  co_return std::unexpected(harness_label(target) + " isn't installed. " +
                            harness::agent_install_command(target) + ", then send again.");
}

}  // namespace

asio::awaitable<Result<bool>> harness_has_conversation(std::string session_id,
                                                       records::HarnessKind harness) {
  auto events_or = co_await store::read_session_events(session_id);
  auto events = CO_TRY(std::move(events_or));
  // Newest first, up to the last switch. With a Codex turn, a switch to pi and a pi message in the
  // log, pi gives true and Codex false, since the walk ends before it reaches the Codex turn.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (std::holds_alternative<records::AgentSwitched>(it->payload)) break;
    if (it->harness == harness && is_conversation_event(it->payload)) co_return true;
  }
  co_return false;
}

asio::awaitable<Result<records::SessionIndexItem>> switch_harness(
    std::string session_id, records::HarnessKind target, std::string model,
    std::optional<records::Effort> effort, records::ApprovalPolicy permission_mode, bool fast,
    events::EventSink& sink) {
  LiveSession slot = co_await live_slot(session_id);
  auto slot_guard = co_await lock_slot_or_kill(*slot);

  auto found_or = co_await store::find_session(session_id);
  auto found = CO_TRY(std::move(found_or));
  const records::SessionIndexItem entry =
      CO_TRY(require_known_session(std::move(found), session_id));
  if (entry.harness == target) co_return entry;

  // The turn's lock covers just this look at the state and is released before the slower steps
  // below.
  if (slot->agent) {
    auto turn = slot->agent->turn;
    auto turn_guard = co_await turn->lock.lock();
    if (turn->state.running)
      co_return std::unexpected("Wait for this turn to finish before switching to " +
                                harness_label(target) + ".");
  }
  if (co_await bots::is_bot_folder(entry.cwd))
    co_return std::unexpected(std::string("a bot chat moves to another agent from its own picker"));
  // Asked while the old agent is still in its slot, so a target that isn't installed leaves it
  // running.
  CO_TRY_VOID(co_await check_installed(target));

  // The running agent's counter goes on numbering after it is gone.
  auto counter_or = co_await session_counter(*slot, session_id);
  auto counter = CO_TRY(std::move(counter_or));
  // From here on the slot stays empty, whatever fails later.
  std::optional<RunningAgent> agent = take_slot_agent(*slot);
  if (agent) {
    std::vector<std::string> tasks;
    {
      auto turn_guard = co_await agent->turn->lock.lock();
      // The swap empties the turn's list under its lock, so that the event below is emitted
      // without holding it.
      tasks = std::exchange(agent->turn->state.background_tasks, {});
    }
    if (!tasks.empty()) {
      // Shown only: the interface drops the old agent's tasks.
      auto cleared =
          records::new_agent_event(session_id, agent->harness, agent->next_seq->take(),
                                   std::nullopt, std::nullopt, records::BackgroundTasksChanged{});
      sink.emit("agent_event", records::agent_event_to_value(cleared));
    }
    // Its reader logs what was queued before the switch is recorded.
    CO_TRY_VOID(co_await retire_agent(std::move(*agent), true));
  }

  bots::withdraw_hand_over(session_id);

  // Stays false for an entry with fork_from unless its harness is pi, and the old harness is then
  // not added to other_agents by this switch.
  bool had_conversation = false;
  if (!entry.fork_from || entry.harness.kind() == Kind::Pi) {
    auto asked = co_await harness_has_conversation(session_id, entry.harness);
    had_conversation = CO_TRY(std::move(asked));
  }
  // Both halves are needed. Going from Claude Code to Codex lists Claude Code if it had a
  // conversation, so the way back counts as resumed; a later return to Codex does not, even though
  // Codex is listed.
  const bool resumed = std::ranges::find(entry.other_agents, target) != entry.other_agents.end() &&
                       resumes_own_conversation(target);

  records::AgentSwitched payload{.from = entry.harness, .to = target, .resumed = resumed};
  auto event = records::new_agent_event(session_id, target, 0, std::nullopt, std::nullopt, payload);
  // A failure here returns before the index is touched, so the entry goes on naming the old
  // harness.
  CO_TRY_DISCARD(co_await record_numbered(counter, std::move(event), sink));

  std::optional<records::SessionIndexItem> updated;
  store::IndexEditor edit = [&](store::SessionList& list) {
    auto item = std::ranges::find(list, session_id, &records::SessionIndexItem::session_id);
    // With the session gone from the list nothing is saved, and `updated` stays empty, which
    // becomes the "unknown session" error below.
    if (item == list.end()) return store::IndexChange::Discard;
    // Looked up in the list being edited, not in the earlier copy, so a harness left twice is
    // listed once.
    if (had_conversation &&
        std::ranges::find(item->other_agents, entry.harness) == item->other_agents.end()) {
      item->other_agents.push_back(entry.harness);
    }
    item->harness = target;
    item->model = model;
    item->effort = effort;
    item->permission_mode = permission_mode;
    item->fast = fast;
    item->effort_above.reset();
    item->switched = true;
    updated = *item;
    return store::IndexChange::Save;
  };
  CO_TRY_VOID(co_await store::change_index(std::move(edit)));
  if (!updated) co_return std::unexpected("unknown session " + session_id);
  sink.emit("session_changed", records::write_session_index_item(records::as_value, *updated));
  co_return std::move(*updated);
}

}  // namespace nolm::engine
