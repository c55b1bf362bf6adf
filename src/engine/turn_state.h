#pragma once
// The turn record of a running agent and the session status derived from
// it: in progress from the moment a turn begins until the agent reports it
// completed. begin_turn and apply_turn_event answer a status only when it
// changed; emit_session_status stores and announces it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/stderr_tail.h"
#include "records/agent_event_payload.h"
#include "records/session_index_item.h"
#include "runtime/async_mutex.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;
using records::SessionStatus;

struct TurnState {
  bool running = false;
  bool begun_locally = false;
  SessionStatus status = SessionStatus::Idle;
  uint64_t turn_changes = 0;
  std::optional<std::chrono::system_clock::time_point> changed_at;
  std::vector<std::string> background_tasks;
  bool only_shell_tasks = true;
  uint64_t background_changes = 0;
  uint64_t open_tool_calls = 0;
  bool auth_failed = false;
  std::optional<std::string> rate_limit_resets_at;
  std::vector<uint16_t> serving_ports;
  // The agent's output has ended: nothing more is started on it.
  bool exited = false;
  // Which agent stopped, the words its cut turn ends with.
  std::optional<std::string> exit_reason;
  // The same with the last lines of its standard error: what a send that
  // started it and got no word from it fails with.
  std::optional<std::string> exit_text;
  // Its end has been handled whole: the turn's end logged, the status stored.
  bool exit_handled = false;
  // Bumped for every event of the agent's own handled here, so a sender
  // can tell an agent that answered from one that died first.
  uint64_t heard = 0;
  // The agent's own turn end is being handled: an interrupt's watchdog
  // ends nothing more.
  bool end_claimed = false;
  // Turns the watchdog ended whose own end the agent has not reported yet.
  // The agent ends its turns in order, so its next ends are theirs, also
  // when newer turns were begun meanwhile, and are dropped.
  uint64_t ends_owed = 0;
  // The turn ended with messages queued whose flush has not begun the next
  // turn yet: a send meanwhile queues behind them instead of starting a turn
  // of its own beside theirs.
  bool flushing = false;
};

// The agent's `turn`: shared by its tasks, guarded by `lock`.
struct SharedTurn {
  runtime::AsyncMutex lock;
  TurnState state;  // guarded by lock
  // The agent is out of its session's slot: whoever took it ends it, so its
  // reader, once the output ends, has no slot to wait for and clear.
  std::atomic<bool> out_of_slot{false};
  // Filled by the agent's standard error reader.
  std::shared_ptr<harness::StderrTail> stderr_tail = std::make_shared<harness::StderrTail>();
};
using TurnCell = std::shared_ptr<SharedTurn>;

// All three are called with the turn lock held and never wait.
std::optional<SessionStatus> begin_turn(TurnState& state);
// begin_turn for a prompt already handed to the agent when its turn changes
// stood at `seen`: none when the agent's turn end has come in since, since a
// quick agent can answer before its sender gets here, and no second end
// would come to close the turn begun then.
std::optional<SessionStatus> begin_sent_turn(TurnState& state, uint64_t seen);
std::optional<SessionStatus> apply_turn_event(TurnState& state,
                                              const records::AgentEventPayload& payload);

// Stores the status in the session's index entry and emits "session_status";
// failures are logged, never returned.
asio::awaitable<void> emit_session_status(std::string session_id, SessionStatus status,
                                          events::EventSink& sink);

}  // namespace nolm::engine
