#pragma once
// Handing one message to a session whose agent runs: as the first turn of
// an idle agent, into the running turn, or into the queue; and flushing the
// queue once a turn ends.
//
// A queued message whose sending fails is shown in the session as an error
// event ("This message could not be sent: ...") and leaves the queue: it is
// never put back, so a dead agent cannot hold it for a retry that would only
// fail again.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "engine/queue.h"
#include "engine/turn_start.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// A message logged but not delivered is followed by its error in the log,
// also when the agent's output ended before the turn could begin.
asio::awaitable<Result<>> begin_agent_turn(RunningAgent& agent, TurnMessage message,
                                           events::EventSink& sink);
asio::awaitable<Result<>> steer_turn(RunningAgent& agent, TurnMessage message,
                                     events::EventSink& sink);
// After the first prompt to an agent just started: waits until it is heard
// from or its end has been handled (`limit` at most), and answers the end's
// text when it ended unheard (a refused flag, a missing sign-in, a crash).
asio::awaitable<std::optional<std::string>> ended_unheard(TurnCell turn,
                                                          std::chrono::milliseconds limit);
// A queue closed by the agent's exit takes no message: it is logged with
// its error at once.
asio::awaitable<QueuedMessage> enqueue_message(RunningAgent& agent, TurnMessage message,
                                               events::EventSink& sink);
// Queues only while a turn runs, checked and appended under one holding of
// the turn lock; none when no turn runs (the caller sends it as a turn).
asio::awaitable<std::optional<QueuedMessage>> queue_if_turn_running(RunningAgent& agent,
                                                                    TurnMessage message,
                                                                    events::EventSink& sink);
// Queues the message and flushes at once; its own failure is answered, so
// the sender is not told it was delivered.
asio::awaitable<Result<>> enqueue_and_flush(RunningAgent& agent, TurnMessage message,
                                            events::EventSink& sink);

// One turn per message (Claude Code, Codex, pi, Grok) or one joined prompt
// (OpenCode, fx), which also ends the turn when nothing is left to send.
asio::awaitable<void> flush_queued_messages(RunningAgent& agent, events::EventSink& sink);

}  // namespace nolm::engine
