/*
 * Keeps a running agent's TurnState in step with turns begun here and events the agent reports.
 * Both routes bump turn_changes, which lets a sender see whether anything happened while it
 * waited. Status changes come back as return values, so the state can be updated under the lock
 * and the slow store write done separately by emit_session_status.
 */
#include "engine/turn_state.h"

#include "base/log.h"
#include "store/session_events.h"
#include "store/session_updates.h"

namespace nolm::engine {

namespace {

auto now() { return std::chrono::system_clock::now(); }

// Empty when the status stays the same, which keeps callers from announcing it twice.
std::optional<SessionStatus> move_to(TurnState& state, SessionStatus status) {
  if (state.status == status) return std::nullopt;
  state.status = status;
  return status;
}

bool is_shell_task(const std::string& type) {
  return type == "bash" || type == "shell" || type == "local_bash";
}

}  // namespace

std::optional<SessionStatus> begin_turn(TurnState& state) {
  state.running = true;
  state.begun_locally = true;
  ++state.turn_changes;
  state.changed_at = now();
  return move_to(state, SessionStatus::InProgress);
}

// With `seen` 4, a start and an end arriving meanwhile make turn_changes 6 with running false, so
// nothing begins. A start alone makes it 5 with running true, and begin_turn runs but answers
// none, as the status is InProgress already.
std::optional<SessionStatus> begin_sent_turn(TurnState& state, uint64_t seen) {
  if (state.turn_changes != seen && !state.running) return std::nullopt;
  return begin_turn(state);
}

std::optional<SessionStatus> apply_turn_event(TurnState& state,
                                              const records::AgentEventPayload& payload) {
  if (std::holds_alternative<records::TurnStarted>(payload)) {
    // begun_locally is left as it is, so a turn begun here keeps its mark when the agent confirms
    // it.
    state.running = true;
    ++state.turn_changes;
    state.changed_at = now();
    state.rate_limit_resets_at.reset();
    return move_to(state, SessionStatus::InProgress);
  }
  if (const auto* done = std::get_if<records::TurnCompleted>(&payload)) {
    state.running = false;
    state.begun_locally = false;
    ++state.turn_changes;
    state.changed_at = now();
    // Overwritten at each end, so a later good turn clears it.
    state.auth_failed = done->auth_failed;
    return move_to(state, SessionStatus::Completed);
  }
  if (const auto* tasks = std::get_if<records::BackgroundTasksChanged>(&payload)) {
    // The event carries the whole list, not a difference. An empty list leaves only_shell_tasks
    // true.
    state.background_tasks.clear();
    state.only_shell_tasks = true;
    for (const auto& task : tasks->tasks) {
      state.background_tasks.push_back(task.task_id);
      if (!is_shell_task(task.task_type)) state.only_shell_tasks = false;
    }
    state.serving_ports.clear();
    ++state.background_changes;
    state.changed_at = now();
    return std::nullopt;
  }
  if (const auto* limited = std::get_if<records::RateLimited>(&payload)) {
    // A limit covered by overage, or one without a reset time, keeps the earlier value.
    if (!limited->using_overage && limited->resets_at) {
      state.rate_limit_resets_at = limited->resets_at;
    }
  }
  return std::nullopt;
}

asio::awaitable<void> emit_session_status(std::string session_id, SessionStatus status,
                                          events::EventSink& sink) {
  store::SessionStatusPayload payload{.session_id = session_id, .status = status, .modified = {}};
  auto stored = co_await store::set_session_status(session_id, status);
  if (!stored) {
    // The event still goes out after a failed write, just without a modified time.
    log_line("[status write err] " + log_safe(stored.error()));
  } else if (*stored) {
    payload.modified = (*stored)->modified;
  }
  store::emit_session_status(sink, payload);
}

}  // namespace nolm::engine
