#pragma once
// The end of an agent's output: a turn it was working on is shown failed,
// its reported background tasks end, and each message still queued for it is
// logged with an error saying it was not sent. The exited agent stays in its
// slot; the next message finds it exited and starts a new one.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/event_counter.h"
#include "engine/queue.h"
#include "engine/turn_state.h"
#include "records/harness_kind.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// The reason each harness's output loop passes: "{label} stopped before the
// turn finished".
std::string stopped_reason(const records::HarnessKind& harness);

// Nothing happens when a newer agent has taken the session's slot.
asio::awaitable<void> handle_agent_exit(records::HarnessKind harness, std::string session_id,
                                        SharedCounter next_seq, TurnCell turn, QueueCell queue,
                                        std::string reason, events::EventSink& sink);

asio::awaitable<void> fail_queued_messages(records::HarnessKind harness, std::string session_id,
                                           QueueCell queue, SharedCounter next_seq,
                                           events::EventSink& sink);

}  // namespace nolm::engine
