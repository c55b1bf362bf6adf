#pragma once
// Where an agent's own event becomes part of its session: dropped when it
// must not be shown, completed (the folder's snapshot at a turn's end,
// archived tool images, masked secrets), numbered, logged (unless it is a
// shown-only kind) and shown, applied to the turn state, followed up at a
// turn's end, and the queue handed to the agent when that is due.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/live_sessions.h"
#include "records/agent_event.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// The running agent's cells as its output loop holds them.
struct AgentContext {
  HarnessKind harness;
  std::string session_id;
  std::string folder;
  TurnCell turn;
  QueueCell queue;
  SharedCounter next_seq;
  AgentLink link;
  PendingCell pending;
};
AgentContext agent_context(const RunningAgent& agent, std::string folder);

// The event's `seq` is given here, under the session's event order, so the
// number a reader put on it is replaced. A failed append is logged
// ("[write err] {}"); the event is shown all the same. `from_loop` is false for
// the interrupt's own turn end, which leaves the turn state alone.
// The loop awaits it before it reads on: a turn end's folder snapshot holds
// the session's output back until it is taken.
asio::awaitable<void> handle_agent_event(records::AgentEvent event, const AgentContext& agent,
                                         events::EventSink& sink, bool from_loop);

// Numbered in the session's order and shown, never logged.
asio::awaitable<void> show_unlogged(SharedCounter counter, records::AgentEvent event,
                                    events::EventSink& sink);

}  // namespace nolm::engine
