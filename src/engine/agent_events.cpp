/*
 * Takes one event of a running agent through its whole handling: filter, complete, record, apply
 * to the turn state, follow up, flush the queue. handle_agent_event decides whether a turn end
 * needs a snapshot and handle_now does the rest, in an order that matters: what follows the
 * recording works on the masked event. The turn, queue and counter cells are shared with other
 * code, so turn state and queue items are touched only under their locks. Events made here, such
 * as a name question, are recorded directly and do not pass through handle_now again.
 */
#include "engine/agent_events.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/visible_text.h"
#include "bots/learning.h"
#include "engine/auto_continue.h"
#include "engine/message_delivery.h"
#include "engine/recording.h"
#include "engine/review.h"
#include "engine/send_internal.h"
#include "engine/tool_images.h"
#include "engine/turn_followups.h"
#include "engine/turn_memory.h"
#include "events/event_sink.h"
#include "git/snapshots.h"
#include "push/push_event.h"
#include "store/secret_masking.h"

namespace nolm::engine {

// A turn end outside any repository takes no snapshot: its head is none.
struct SnapshotRound {
  std::optional<std::string> head;
};

namespace {

template <class T>
bool is(const records::AgentEventPayload& payload) {
  return std::holds_alternative<T>(payload);
}

// Compares the variant's active index, so the constants below must follow any change in the order
// of AgentLink's alternatives.
bool link_is(const AgentLink& link, std::initializer_list<size_t> kinds) {
  return std::ranges::find(kinds, link.index()) != kinds.end();
}

// Indexes into AgentLink, in the order of the harness kinds.
constexpr size_t kClaude = 0, kCodex = 1, kPi = 2, kFx = 3, kGrok = 4, kOpenCode = 5;

void without_image_urls(records::AgentEvent& event) {
  if (auto* done = std::get_if<records::ToolCallCompleted>(&event.payload)) {
    for (auto& image : done->result.images) image.url.reset();
  }
}

// The running agent as the queue flush takes it: the same shared cells.
RunningAgent agent_view(const AgentContext& agent) {
  // Only these fields are filled in; the agent's child process, for one, is not, so the flush must
  // not count on it.
  RunningAgent view;
  view.harness = agent.harness;
  view.session_id = agent.session_id;
  view.link = agent.link;
  view.next_seq = agent.next_seq;
  view.turn = agent.turn;
  view.queue = agent.queue;
  view.pending = agent.pending;
  return view;
}

// The agent is taken by value so that it lives in the coroutine's own frame; the sink is only
// pointed to and must outlive the flush.
asio::awaitable<void> flush_in_background(RunningAgent agent, events::EventSink* sink) {
  co_await flush_queued_messages(agent, *sink);
}

asio::awaitable<void> record_made_event(const AgentContext& agent,
                                        records::AgentEventPayload payload, events::EventSink& sink,
                                        const char* failure) {
  // The 0 is a placeholder, as record_numbered gives the real number. A failure is logged and not
  // returned, so the caller's next steps run either way.
  auto event = records::new_agent_event(agent.session_id, agent.harness, 0, std::nullopt,
                                        std::nullopt, std::move(payload));
  auto recorded = co_await record_numbered(agent.next_seq, std::move(event), sink);
  if (!recorded) log_line(std::string(failure) + log_safe(recorded.error()));
}

}  // namespace

AgentContext agent_context(const RunningAgent& agent, std::string folder) {
  // Filled by position: the order must match the declaration of AgentContext.
  return {agent.harness, agent.session_id, std::move(folder), agent.turn,
          agent.queue,   agent.next_seq,   agent.link,        agent.pending};
}

namespace {

asio::awaitable<void> show_now(const SharedCounter& counter, records::AgentEvent event,
                               events::EventSink& sink) {
  // The lock is held across both taking the number and emitting, so a later number cannot be shown
  // before this one.
  auto order = co_await counter->order.lock();
  event.seq = counter->take();
  sink.emit("agent_event", records::agent_event_to_value(event));
}

// The handler itself; `round` holds the head of a turn end whose snapshot
// is known already.
asio::awaitable<void> handle_now(records::AgentEvent event, const AgentContext& agent,
                                 events::EventSink& sink, bool from_loop,
                                 const SnapshotRound* round) {
  // The session was deleted: what its old agent still says goes nowhere.
  if (agent.next_seq->closed.load()) co_return;
  // An agent's line may name no session (Claude Code's control requests
  // before any line that does): the session is the one this agent runs.
  event.session_id = agent.session_id;
  // A subagent's events skip suppression, the end claim, the open-call count and the turn's
  // follow-ups, but are still recorded.
  const bool main_agent = !event.subagent;
  if (main_agent && is_suppressed_event(agent.session_id, event.payload)) co_return;
  if (from_loop && main_agent && is<records::TurnCompleted>(event.payload)) {
    // One end per turn: the interrupt's watchdog may have ended this one
    // already; from here on the watchdog ends nothing.
    auto guard = co_await agent.turn->lock.lock();
    auto& state = agent.turn->state;
    // With ends_owed at 1, this end brings it to 0 and is dropped unrecorded; the next one goes
    // through.
    if (state.ends_owed > 0) {
      --state.ends_owed;
      co_return;
    }
    state.end_claimed = true;
  }

  if (auto* done = std::get_if<records::TurnCompleted>(&event.payload)) {
    // A null round means the head is not known and must be fetched; a round whose head is empty
    // means there is none.
    if (round) {
      done->head = round->head;
    } else {
      done->head = co_await turn_baseline(agent.folder);
    }
  }
  if (auto* done = std::get_if<records::ToolCallCompleted>(&event.payload)) {
    std::vector<std::filesystem::path> folders = {agent.folder};
    co_await archive_tool_images(agent.session_id, std::move(folders), done->result.images);
  }
  const bool turn_end = is<records::TurnCompleted>(event.payload);
  const bool tool_step =
      is<records::ToolCallStarted>(event.payload) || is<records::ToolCallCompleted>(event.payload);
  // A turn end may flush for any harness. A tool step may do so only for these four, which can
  // thus get queued messages in the middle of a turn.
  const bool flush_flag =
      turn_end || (tool_step && link_is(agent.link, {kClaude, kCodex, kPi, kGrok}));

  // Shown and logged under the session's event order; masking happens there.
  const bool logged_kind = !is_shown_only(event.payload);
  // The event is copied, not moved, because a failed recording still needs it for the masking
  // below.
  auto recorded = co_await record_numbered(agent.next_seq, event, sink, &without_image_urls);
  if (!recorded) log_line("[write err] " + log_safe(recorded.error()));
  // Everything after this point (the turn's text, parent reports, pushes,
  // routine outcomes, answers to askers) takes the masked event.
  if (recorded) {
    event = std::move(*recorded);
  } else {
    store::mask_known_secrets(event);
  }

  TurnFollowUps followups;
  if (main_agent) {
    if (is<records::PermissionRequested>(event.payload) ||
        is<records::QuestionsAsked>(event.payload)) {
      push::push_agent_event(agent.session_id, event.payload, std::nullopt);
    } else if (const auto* done = std::get_if<records::TurnCompleted>(&event.payload)) {
      // For other events followups keeps its defaults, so the later checks on it do nothing.
      followups = co_await finish_turn(agent.session_id, agent.folder, sink, *done);
    } else if (const auto* said = std::get_if<records::AssistantText>(&event.payload)) {
      if (has_visible_text(said->text)) note_assistant_text(agent.session_id, said->text);
    }
  }

  if (const auto* notice = std::get_if<records::Notice>(&event.payload); notice && notice->model) {
    // Two layers: the outer one holds the error, the inner one is empty when there is no changed
    // session to announce.
    auto changed = co_await set_session_model(agent.session_id, *notice->model);
    if (!changed) {
      log_line("[model fallback write err] " + log_safe(changed.error()));
    } else if (*changed) {
      sink.emit("session_changed", records::write_session_index_item(records::as_value, **changed));
    }
  }

  std::optional<std::string> resets_at;
  bool begun_again = false;
  if (from_loop) {
    std::optional<SessionStatus> changed;
    {
      auto guard = co_await agent.turn->lock.lock();
      auto& state = agent.turn->state;
      // The status may change more than once in this block, for example to Completed and then
      // Idle. Comparing with the value at the start sends only the final one, and only if it
      // differs.
      const SessionStatus before = state.status;
      ++state.heard;
      if (main_agent) {
        // The claim made above covers the time the event was being recorded without the turn's
        // lock; it ends here, where the end is applied.
        if (turn_end) state.end_claimed = false;
        if (is<records::ToolCallStarted>(event.payload)) {
          ++state.open_tool_calls;
        } else if (is<records::ToolCallCompleted>(event.payload)) {
          // A completion without a counted start leaves the count at 0. Two starts and one
          // completion give 1, which the turn's end clears.
          if (state.open_tool_calls > 0) --state.open_tool_calls;
        } else if (turn_end) {
          state.open_tool_calls = 0;
        }
      }
      (void)apply_turn_event(state, event.payload);
      if (followups.quiet && state.status == SessionStatus::Completed) {
        state.status = SessionStatus::Idle;
      }
      if (turn_end) {
        resets_at = std::move(state.rate_limit_resets_at);
        // A moved-from optional still holds a value, so without the reset the next turn end would
        // schedule again.
        state.rate_limit_resets_at.reset();
        if (link_is(agent.link, {kClaude, kCodex, kPi, kGrok})) {
          // The queue's lock is taken inside the turn's; code that needs both must keep this order
          // or risk a deadlock. The flag is raised before the turn's lock is released, ahead of
          // the flush at the end.
          auto queue_guard = co_await agent.queue->lock.lock();
          if (!agent.queue->items.empty()) state.flushing = true;
        }
        // For these kinds the next turn begins under the same lock that ended the last, so no
        // sender can step in between. With an empty queue begun_again stays false and no flush
        // follows.
        if (link_is(agent.link, {kFx, kOpenCode})) {
          bool waiting = false;
          {
            auto queue_guard = co_await agent.queue->lock.lock();
            waiting = !agent.queue->items.empty();
          }
          if (waiting) {
            (void)begin_turn(state);
            begun_again = true;
          }
        }
      }
      if (state.status != before) changed = state.status;
    }
    if (changed) co_await emit_session_status(agent.session_id, *changed, sink);
  }
  if (resets_at) co_await schedule_auto_continue(agent.session_id, *resets_at, sink);

  // Shown-only kinds stop here, after they have been applied to the turn state.
  if (!logged_kind) co_return;

  if (followups.name_question) {
    records::AgentEventPayload ask =
        records::AssistantText{.block = std::nullopt, .text = *followups.name_question};
    co_await record_made_event(agent, std::move(ask), sink, "[name ask write err] ");
  }
  if (followups.learning) {
    if (auto learned = bots::learned_event(*followups.learning)) {
      records::AgentEventPayload payload = std::move(*learned);
      co_await record_made_event(agent, std::move(payload), sink, "[learned write err] ");
    }
    // The note is cleared even when no learned event came of it, and before the review prompt is
    // built.
    co_await bots::clear_lesson_note(*followups.learning);
    if (auto prompt = bots::build_review_prompt(*followups.learning, agent.session_id)) {
      spawn_review(agent.session_id, std::move(*prompt), sink);
    }
  }

  if (!flush_flag || !(link_is(agent.link, {kClaude, kCodex, kPi, kGrok}) || begun_again)) {
    co_return;
  }
  // For these kinds the flush runs detached, so the caller can go on to the next event while it is
  // under way. It gets its own view because the agent reference may not outlast this call.
  if (link_is(agent.link, {kCodex, kFx})) {
    auto executor = co_await asio::this_coro::executor;
    RunningAgent view = agent_view(agent);
    asio::co_spawn(executor, flush_in_background(std::move(view), &sink),  // trivial-capture
                   asio::detached);
    co_return;
  }
  RunningAgent view = agent_view(agent);
  co_await flush_queued_messages(view, sink);
}

}  // namespace

asio::awaitable<void> handle_agent_event(records::AgentEvent event, const AgentContext& agent,
                                         events::EventSink& sink, bool from_loop) {
  // The loop waits for each event, a turn end's snapshot included, so the
  // session's events are handled one after the other as they came.
  if (from_loop && is<records::TurnCompleted>(event.payload) &&
      !git::may_be_in_repository(agent.folder)) {
    // Lives in this coroutine's frame until the await below is done, so the pointer to it stays
    // valid.
    const SnapshotRound none;
    co_await handle_now(std::move(event), agent, sink, true, &none);
    co_return;
  }
  co_await handle_now(std::move(event), agent, sink, from_loop, nullptr);
}

// The counter is taken by value because show_now only borrows it while it waits for the lock.
asio::awaitable<void> show_unlogged(SharedCounter counter, records::AgentEvent event,
                                    events::EventSink& sink) {
  co_await show_now(counter, std::move(event), sink);
}

}  // namespace nolm::engine
