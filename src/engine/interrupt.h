#pragma once
// Interrupting the turn a session's agent works on, in the agent's own
// protocol. The agent reports the turn's end as usual; a Claude Code turn
// that has not ended 5 seconds later is ended by Nolm as "aborted", while
// the agent keeps running.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Returns once the request is written; "no running session {}" without an
// agent.
asio::awaitable<Result<>> interrupt_session(
    std::string session_id, events::EventSink& sink,
    std::chrono::milliseconds watchdog_delay = std::chrono::seconds(5));

// After `delay`, ends the turn with a failed turn_completed whose stop
// reason is "aborted" when the same agent still runs the same turn.
asio::awaitable<void> abort_watchdog(std::string session_id, LiveSession slot, TurnCell turn,
                                     uint64_t turn_changes, events::EventSink& sink,
                                     std::chrono::milliseconds delay);

}  // namespace nolm::engine
