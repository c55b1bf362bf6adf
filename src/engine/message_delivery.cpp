#include "engine/message_delivery.h"

#include "engine/opencode_session.h"

#include <vector>

#include "base/log.h"
#include "base/uuid.h"
#include "bots/session_notes.h"
#include "engine/agent_exit.h"
#include "engine/queue_copy.h"
#include "engine/recording.h"
#include "engine/turn_memory.h"
#include "engine/turn_settings.h"
#include "harness/fx/controls.h"
#include "runtime/runtime.h"

namespace nolm::engine {

namespace {

TurnMessage from_queue(const QueuedMessage& queued) {
  TurnMessage message;
  message.text = queued.text;
  message.attachments = queued.attachment_paths;
  message.issues = queued.issues;
  message.from = queued.from;
  message.sent_from = queued.sent_from;
  message.recorded = queued.recorded;
  return message;
}

// How long a failed prompt waits for the end of an agent never heard from.
constexpr std::chrono::seconds kUnheardEndWait{2};

bool joins_prompts(const AgentLink& link) {
  return std::holds_alternative<OpenCodeLink>(link) || std::holds_alternative<FxLink>(link);
}

// Read before a prompt goes out, for begin_sent_turn.
asio::awaitable<uint64_t> turn_changes(const RunningAgent& agent) {
  auto guard = co_await agent.turn->lock.lock();
  co_return agent.turn->state.turn_changes;
}

// The log has the whole failure; the session its own message alone.
asio::awaitable<void> report_failure(RunningAgent& agent, const Fault& failure,
                                     events::EventSink& sink) {
  log_line("[queued flush err] " + log_safe(failure.text));
  co_await report_unsent_message(agent.harness, agent.session_id, failure.own, agent.next_seq,
                                 sink);
}

// Why the agent ended, whole: its standard error's last lines hold colons.
asio::awaitable<void> report_exit(RunningAgent& agent, const std::string& why,
                                  events::EventSink& sink) {
  log_line("[queued flush err] " + log_safe(why));
  co_await report_unsent_message(agent.harness, agent.session_id, why, agent.next_seq, sink);
}

// A queued message's turn. A failure is shown in the session and ends the
// message: it is not queued again. Its copy goes once its user_message is
// in the log; one that never got there is told of by the next start.
asio::awaitable<FaultResult<TurnInput>> start_queued(RunningAgent& agent, QueuedMessage& queued,
                                                     bool deliver, events::EventSink& sink) {
  TurnProgress progress;
  TurnTarget target = turn_target(agent);
  TurnMessage message = from_queue(queued);
  TurnFlags flags{.queued = true, .steer = false, .deliver = deliver};
  auto input = co_await start_turn(std::move(target), std::move(message), flags, sink, progress);
  queued.recorded = queued.recorded || progress.recorded;
  if (queued.recorded) co_await drop_queued_copy(agent.session_id, queued.id);
  if (!input) co_await report_failure(agent, input.error(), sink);
  co_return input;
}

// A message of the flush that could not be sent, with its failure.
struct FlushFailure {
  std::string message_id;
  std::string error;
};

asio::awaitable<void> flush_one_turn_each(RunningAgent& agent, events::EventSink& sink,
                                          std::vector<FlushFailure>* failures = nullptr) {
  std::vector<QueuedMessage> batch;
  {
    auto guard = co_await agent.queue->lock.lock();
    batch.swap(agent.queue->items);
  }
  if (batch.empty()) {
    auto turn_guard = co_await agent.turn->lock.lock();
    agent.turn->state.flushing = false;
    co_return;
  }
  const uint64_t seen = co_await turn_changes(agent);
  size_t sent = 0;
  for (auto& queued : batch) {
    auto started = co_await start_queued(agent, queued, true, sink);
    if (started) {
      ++sent;
    } else if (failures) {
      failures->push_back({queued.id, started.error().text});
    }
  }
  co_await queue_changed(agent.session_id, agent.queue, sink);
  bool again = false;
  {
    auto turn_guard = co_await agent.turn->lock.lock();
    auto& state = agent.turn->state;
    state.flushing = false;
    if (sent > 0) {
      if (auto status = begin_sent_turn(state, seen)) {
        co_await emit_session_status(agent.session_id, *status, sink);
      }
    } else {
      // No turn began: what was queued behind this flush goes now, as no
      // turn end will come for it.
      auto queue_guard = co_await agent.queue->lock.lock();
      again = !agent.queue->items.empty();
      if (again) state.flushing = true;
    }
  }
  if (again) co_await flush_one_turn_each(agent, sink, failures);
}

asio::awaitable<void> flush_joined(RunningAgent& agent, events::EventSink& sink) {
  while (true) {
    std::vector<QueuedMessage> batch;
    std::optional<fx::FxSettings> deferred;
    const auto* fx_link = std::get_if<FxLink>(&agent.link);
    bool ended = false;
    {
      auto turn_guard = co_await agent.turn->lock.lock();
      auto queue_guard = co_await agent.queue->lock.lock();
      batch.swap(agent.queue->items);
      // Taken with the messages they were chosen with: a send meanwhile
      // defers its own for the next pass.
      if (!batch.empty() && fx_link && fx_link->session)
        deferred = fx::fx_take_deferred(*fx_link->session);
      if (batch.empty()) {
        auto& state = agent.turn->state;
        state.running = false;
        state.begun_locally = false;
        if (state.status != SessionStatus::Completed) {
          state.status = SessionStatus::Completed;
          ended = true;
        }
        queue_guard.unlock();
        turn_guard.unlock();
        if (ended) co_await emit_session_status(agent.session_id, SessionStatus::Completed, sink);
        co_return;
      }
    }
    if (deferred) {
      // What was chosen with the queued messages goes to fx before they do.
      fx::PostError post = [&agent, &sink](std::string text) -> asio::awaitable<void> {
        co_await post_session_error(agent.harness, agent.session_id, std::move(text),
                                    agent.next_seq, sink);
      };
      co_await fx::fx_apply_deferred(*fx_link->session, std::move(*deferred), sink, post);
    }
    std::vector<std::string> texts;
    for (auto& queued : batch) {
      auto input = co_await start_queued(agent, queued, false, sink);
      if (input) texts.push_back(std::move(input->agent_text));
    }
    co_await queue_changed(agent.session_id, agent.queue, sink);
    if (texts.empty()) continue;
    auto note = co_await take_roster_note(agent.session_id);
    std::string joined;
    for (const auto& text : texts) {
      if (!joined.empty()) joined += "\n\n";
      joined += text;
    }
    const bool command = !joined.empty() && joined.front() == '/';
    std::string prompt = join_roster_note(note, joined, command);
    FaultResult<> sent;
    if (const auto* fx = std::get_if<FxLink>(&agent.link)) {
      sent = fx->session ? FaultResult<>(fx::fx_send_prompt(*fx->session, prompt))
                         : FaultResult<>(std::unexpected(
                               std::string("this control is not wired for this harness")));
    } else if (const auto* opencode = std::get_if<OpenCodeLink>(&agent.link);
               opencode && opencode->agent) {
      std::vector<AttachedImage> no_images;
      bool request_failed = false;
      sent =
          co_await deliver_opencode(*opencode, prompt, std::move(no_images), false, request_failed);
    } else {
      std::vector<AttachedImage> no_images;
      sent = co_await send_prompt(std::get<OpenCodeLink>(agent.link).prompt, std::move(prompt),
                                  std::move(no_images));
    }
    if (sent) co_return;
    (void)bots::take_session_queue(agent.session_id);
    co_await report_failure(agent, sent.error(), sink);
    if (note) bots::offer_handoff(agent.session_id, *note);
  }
}

}  // namespace

asio::awaitable<Result<>> begin_agent_turn(RunningAgent& agent, TurnMessage message,
                                           events::EventSink& sink) {
  TurnProgress progress;
  TurnTarget target = turn_target(agent);
  TurnFlags flags;
  const uint64_t seen = co_await turn_changes(agent);
  auto input = co_await start_turn(std::move(target), std::move(message), flags, sink, progress);
  if (!input) {
    // A prompt that could not be written to an agent that died unheard
    // (a broken pipe) fails with why it died.
    auto ended = co_await ended_unheard(agent.turn, kUnheardEndWait);
    if (!ended) {
      if (progress.recorded) co_await report_failure(agent, input.error(), sink);
      co_return std::unexpected(input.error());
    }
    {
      auto guard = co_await agent.turn->lock.lock();
      if (agent.turn->state.status != SessionStatus::Completed) {
        agent.turn->state.status = SessionStatus::Completed;
        co_await emit_session_status(agent.session_id, SessionStatus::Completed, sink);
      }
    }
    if (progress.recorded) co_await report_exit(agent, *ended, sink);
    co_return std::unexpected(std::move(*ended));
  }
  std::optional<std::string> exit_text;
  {
    // The status is stored under the turn's lock: the agent's end, handled
    // meanwhile, stores its own after this one.
    auto guard = co_await agent.turn->lock.lock();
    auto& state = agent.turn->state;
    if (state.exited) exit_text = state.exit_reason.value_or(stopped_reason(agent.harness));
    auto status = begin_sent_turn(state, seen);
    if (status && input->turn_started)
      co_await emit_session_status(agent.session_id, *status, sink);
  }
  if (exit_text) {
    // The prompt went out to an agent that ended meanwhile, perhaps after
    // taking it: its end may have looked for a running turn before this one
    // began, so the turn is ended as that end would have, once.
    co_await end_exited_turn(agent.harness, agent.session_id, agent.next_seq, agent.turn,
                             std::move(*exit_text), sink);
    co_return Result<>{};
  }
  std::optional<SessionStatus> status;
  if (input->turn_started) co_return Result<>{};
  // The agent dealt with the prompt itself: close the turn so the session
  // does not stay busy.
  records::TurnCompleted done;
  auto event = records::new_agent_event(agent.session_id, agent.harness, 0, std::nullopt,
                                        std::nullopt, done);
  {
    auto guard = co_await agent.turn->lock.lock();
    if (auto applied = apply_turn_event(agent.turn->state, event.payload)) status = applied;
  }
  CO_TRY_DISCARD(co_await record_numbered(agent.next_seq, std::move(event), sink));
  if (status) co_await emit_session_status(agent.session_id, *status, sink);
  co_return Result<>{};
}

asio::awaitable<std::optional<std::string>> ended_unheard(TurnCell turn,
                                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      auto guard = co_await turn->lock.lock();
      const auto& state = turn->state;
      if (state.heard > 0) co_return std::nullopt;
      if (state.exit_handled) co_return state.exit_text;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
}

asio::awaitable<Result<>> steer_turn(RunningAgent& agent, TurnMessage message,
                                     events::EventSink& sink) {
  TurnProgress progress;
  TurnTarget target = turn_target(agent);
  TurnFlags flags{.queued = false, .steer = true, .deliver = true};
  auto input = co_await start_turn(std::move(target), std::move(message), flags, sink, progress);
  if (input) co_return Result<>{};
  if (!progress.request_failed) {
    if (progress.recorded) co_await report_failure(agent, input.error(), sink);
    co_return std::unexpected(input.error());
  }
  // The agent refused or lost the request: the user sees why in the
  // session, and the message counts as handled.
  log_line("[steer err] " + log_safe(input.error()));
  co_await report_unsent_message(agent.harness, agent.session_id, input.error(), agent.next_seq,
                                 sink);
  co_return Result<>{};
}

asio::awaitable<QueuedMessage> enqueue_message(RunningAgent& agent, TurnMessage message,
                                               events::EventSink& sink) {
  QueuedMessage queued;
  queued.id = to_string(new_uuid_v7());
  queued.session_id = agent.session_id;
  queued.hidden = bots::is_kickoff(agent.session_id, message.text);
  queued.text = std::move(message.text);
  queued.attachment_paths = std::move(message.attachments);
  queued.from = std::move(message.from);
  queued.issues = std::move(message.issues);
  queued.sent_from = std::move(message.sent_from);
  queued.recorded = message.recorded;
  bool closed = false;
  {
    auto guard = co_await agent.queue->lock.lock();
    closed = agent.queue->closed;
    // On disk before the sender hears it is queued, and before a flush can
    // take it and drop the copy.
    if (!closed && !queued.recorded) co_await keep_queued_copy(queued);
    if (!closed) agent.queue->items.push_back(queued);
  }
  if (closed) {
    if (!queued.recorded) {
      co_await log_unsent_message(agent.harness, agent.session_id, queued, agent.next_seq, sink);
    }
    co_return queued;
  }
  co_await queue_changed(agent.session_id, agent.queue, sink);
  co_return queued;
}

asio::awaitable<std::optional<QueuedMessage>> queue_if_turn_running(RunningAgent& agent,
                                                                    TurnMessage message,
                                                                    events::EventSink& sink) {
  auto guard = co_await agent.turn->lock.lock();
  if (!agent.turn->state.running && !agent.turn->state.flushing) co_return std::nullopt;
  auto queued = co_await enqueue_message(agent, std::move(message), sink);
  co_return queued;
}

asio::awaitable<Result<>> enqueue_and_flush(RunningAgent& agent, TurnMessage message,
                                            events::EventSink& sink) {
  auto queued = co_await enqueue_message(agent, std::move(message), sink);
  if (joins_prompts(agent.link)) {
    co_await flush_joined(agent, sink);
    co_return Result<>{};
  }
  std::vector<FlushFailure> failures;
  co_await flush_one_turn_each(agent, sink, &failures);
  auto own = std::ranges::find(failures, queued.id, &FlushFailure::message_id);
  if (own != failures.end()) co_return std::unexpected(own->error);
  co_return Result<>{};
}

asio::awaitable<void> flush_queued_messages(RunningAgent& agent, events::EventSink& sink) {
  if (joins_prompts(agent.link)) {
    co_await flush_joined(agent, sink);
  } else {
    co_await flush_one_turn_each(agent, sink);
  }
}

}  // namespace nolm::engine
