#include "engine/agent_exit.h"

#include "base/log.h"
#include "engine/agent_events.h"
#include "engine/harness_labels.h"
#include "engine/live_sessions.h"
#include "engine/queue_copy.h"
#include "engine/recording.h"
#include "engine/turn_followups.h"
#include "engine/turn_memory.h"
#include "engine/turn_start.h"
#include "events/event_sink.h"
#include "routines/routine_runs.h"
#include "runtime/runtime.h"
#include "store/unfinished.h"

namespace nolm::engine {

namespace {

// Numbered in the session's event order and shown; never logged.
asio::awaitable<void> show_only(const SharedCounter& counter, records::AgentEvent& event,
                                events::EventSink& sink) {
  auto order = co_await counter->order.lock();
  event.seq = counter->take();
  sink.emit("agent_event", records::agent_event_to_value(event));
}

}  // namespace

std::string stopped_reason(const records::HarnessKind& harness) {
  return harness_label(harness) + " stopped before the turn finished";
}

asio::awaitable<records::UserMessage> unsent_user_message(
    const records::HarnessKind& harness, const std::string& session_id,
    const QueuedMessage& message, std::optional<std::filesystem::path>& copies) {
  records::UserMessage user;
  auto prepared =
      co_await prepare_attachments(harness, session_id, message.text, message.attachment_paths);
  if (prepared) {
    copies = std::move(prepared->note);
    user.text = std::move(prepared->text);
    for (const auto& image : prepared->images) {
      user.images.push_back(
          {.path = image.path, .url = std::nullopt, .mime_type = image.media_type});
    }
  } else {
    log_line("[fx strand prepare err] " + log_safe(prepared.error()));
    user.text = message.text;
  }
  user.issues = message.issues;
  user.from = message.from;
  user.queued = true;
  co_return user;
}

asio::awaitable<void> log_unsent_message(const records::HarnessKind& harness,
                                         const std::string& session_id,
                                         const QueuedMessage& message, SharedCounter next_seq,
                                         events::EventSink& sink) {
  std::optional<std::filesystem::path> copies;
  records::AgentEventPayload payload =
      co_await unsent_user_message(harness, session_id, message, copies);
  auto event = records::new_agent_event(session_id, harness, 0, std::nullopt, std::nullopt,
                                        std::move(payload));
  // Shown first: the transcript has it even when the log cannot take it.
  auto recorded = co_await show_then_record(next_seq, std::move(event), sink);
  if (!recorded) log_line("[fx strand log err] " + log_safe(recorded.error()));
  if (recorded && copies) co_await store::clear_unfinished(*copies);
  co_await report_unsent_message(harness, session_id, kUnsentNotice, next_seq, sink);
  // One that could not be logged is told of at the next start instead.
  if (recorded) co_await drop_queued_copy(session_id, message.id);
}

asio::awaitable<void> fail_queued_messages(records::HarnessKind harness, std::string session_id,
                                           QueueCell queue, SharedCounter next_seq,
                                           events::EventSink& sink) {
  std::vector<QueuedMessage> dropped;
  {
    auto guard = co_await queue->lock.lock();
    dropped.swap(queue->items);
    queue->closed = true;
  }
  for (const auto& message : dropped) {
    if (message.recorded) continue;
    co_await log_unsent_message(harness, session_id, message, next_seq, sink);
  }
  co_await queue_changed(session_id, queue, sink);
}

asio::awaitable<void> reap_ended_agent(std::string session_id, TurnCell turn) {
  // Taken out already: waiting for the slot here would only hold its lock
  // after the taker let it go, so the slot looked busy once the agent had
  // been retired.
  if (turn && turn->out_of_slot.load()) co_return;
  auto slot = co_await live_session(session_id);
  if (!slot) co_return;
  auto guard = co_await (*slot)->lock.lock();
  auto& agent = (*slot)->agent;
  if (!agent || agent->turn != turn || !agent->child) co_return;
  // Its exit status is collected, so no zombie is left; the agent stays in
  // its slot, where the next message finds it ended and starts another.
  (void)agent->child->try_wait();
}

asio::awaitable<std::string> agent_exit_text(const SharedTurn& turn, std::string reason) {
  // Its end of the pipe closes about when its output does; a child of its
  // that holds the pipe open is not waited for long.
  const auto& tail = turn.stderr_tail;
  for (int round = 0; tail && !tail->ended() && round < 100; ++round) {
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
  std::string said = tail ? tail->text() : std::string();
  if (said.empty()) co_return reason;
  co_return reason + ":\n" + said;
}

asio::awaitable<void> handle_agent_exit(records::HarnessKind harness, std::string session_id,
                                        SharedCounter next_seq, TurnCell turn, QueueCell queue,
                                        std::string reason, events::EventSink& sink) {
  std::string text = co_await agent_exit_text(*turn, reason);
  {
    // Before the queue closes: a send that sees this starts no turn here.
    auto guard = co_await turn->lock.lock();
    turn->state.exited = true;
    turn->state.exit_reason = reason;
    turn->state.exit_text = text;
  }
  // Whoever holds the slot: what was queued for this agent is never sent.
  co_await fail_queued_messages(harness, session_id, queue, next_seq, sink);
  // A newer agent in the slot owns the session's turn and status now.
  if (!co_await slot_holds_another(session_id, turn.get())) {
    co_await end_exited_turn(harness, session_id, next_seq, turn, reason, sink);
  }
  {
    auto guard = co_await turn->lock.lock();
    turn->state.exit_handled = true;
  }
}

asio::awaitable<void> handle_pi_exit(records::HarnessKind harness, std::string session_id,
                                     SharedCounter next_seq, TurnCell turn, QueueCell queue,
                                     std::string reason, events::EventSink& sink) {
  {
    auto guard = co_await turn->lock.lock();
    turn->state.exited = true;
    turn->state.exit_reason = reason;
    turn->state.exit_text = reason;
  }
  // pi is steered, not queued, but a message can wait behind a flush: it is
  // told of rather than lost.
  co_await fail_queued_messages(harness, session_id, queue, next_seq, sink);
  bool running = false;
  {
    auto guard = co_await turn->lock.lock();
    running = turn->state.running;
  }
  if (running && is_shutting_down()) {
    // Not pi's own end: the server's stop cut the turn, which reads as that
    // stop in the log, as every other agent's does.
    co_await end_exited_turn(harness, session_id, next_seq, turn, reason, sink);
  } else if (running) {
    records::TurnCompleted done;
    done.status = records::TurnStatus::Error;
    done.final_text = reason;
    auto event = records::new_agent_event(session_id, harness, 0, std::nullopt, std::nullopt, done);
    co_await show_only(next_seq, event, sink);
    auto guard = co_await turn->lock.lock();
    if (auto status = apply_turn_event(turn->state, event.payload)) {
      co_await emit_session_status(session_id, *status, sink);
    }
  }
  auto guard = co_await turn->lock.lock();
  turn->state.exit_handled = true;
}

asio::awaitable<void> end_exited_turn(records::HarnessKind harness, std::string session_id,
                                      SharedCounter next_seq, TurnCell turn, std::string text,
                                      events::EventSink& sink) {
  bool was_running = false;
  bool quit_cut = false;
  std::optional<SessionStatus> status;
  std::optional<records::AgentEvent> tasks_ended;
  std::optional<records::AgentEvent> turn_ended;
  {
    auto guard = co_await turn->lock.lock();
    auto& state = turn->state;
    if (!state.background_tasks.empty()) {
      records::AgentEventPayload none = records::BackgroundTasksChanged{};
      tasks_ended = records::new_agent_event(session_id, harness, 0, std::nullopt, std::nullopt,
                                             std::move(none));
      (void)apply_turn_event(state, tasks_ended->payload);
    }
    if (state.running) {
      was_running = true;
      // Cut by the server's own stop ("Quit completely", a restart, `nolm
      // server stop`): nobody stopped this turn, and its agent did not end on
      // its own, so it fails with the words a killed server's turn gets at
      // the next start, not as the agent's exit.
      const bool stopped_by_quit = is_shutting_down();
      records::AgentEventPayload ended =
          stopped_by_quit ? exited_turn_payload("interrupted", std::string(kServerStoppedText))
                          : exited_turn_payload("process_exited", text);
      turn_ended = records::new_agent_event(session_id, harness, 0, std::nullopt, std::nullopt,
                                            std::move(ended));
      state.open_tool_calls = 0;
      // Completed: the session reads as finished and unread, so the user
      // looks at the failed turn.
      status = apply_turn_event(state, turn_ended->payload);
      if (stopped_by_quit) {
        // Idle, as the next start would leave it: nothing finished.
        state.status = SessionStatus::Idle;
        status = SessionStatus::Idle;
      }
      quit_cut = stopped_by_quit;
    }
  }
  if (tasks_ended) co_await show_only(next_seq, *tasks_ended, sink);
  if (turn_ended) {
    // The agent is gone: no whole text follows what it streamed.
    co_await record_cut_streams(next_seq, session_id, harness, sink);
    if (quit_cut) {
      // Logged as the next start logs a killed server's cut turn.
      auto recorded = co_await record_numbered(next_seq, std::move(*turn_ended), sink);
      if (!recorded) log_line("[exit write err] " + log_safe(recorded.error()));
    } else {
      // The agent's exit is shown, not logged: its reason is fixed words,
      // and the log keeps what the agent itself said.
      co_await show_only(next_seq, *turn_ended, sink);
    }
  }
  {
    // Stored under the turn's lock, so a sender's status cannot land after
    // this one; a sender waiting on the end sees it stored.
    auto guard = co_await turn->lock.lock();
    if (status) co_await emit_session_status(session_id, *status, sink);
  }
  if (was_running) {
    clear_turn_memory(session_id);
    report_turn_to_parent(session_id, "(the session's process exited mid-turn: " + text + ")",
                          sink);
    (void)co_await routines::finish_routine_run(sink, session_id, std::nullopt, false,
                                                is_shutting_down());
  }
}

}  // namespace nolm::engine
