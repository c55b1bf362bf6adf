#pragma once
// A copy on disk of each session's queued messages ("queued/<id>.json"), so
// that a server killed with messages still waiting does not lose them
// without a word: the next start logs each one as not sent, as the agent's
// exit does. A message is kept from its queueing until its user_message is
// in the log or the user takes it back. The copies hold the texts masked.
// Every change is one read and a synced replace under one process-wide
// lock, on the blocking pool.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/queue.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Failures are logged ("[queue copy err] …"), never returned: the message
// stays queued in memory either way.
asio::awaitable<void> keep_queued_copy(QueuedMessage message);
asio::awaitable<void> drop_queued_copy(std::string session_id, std::string message_id);
asio::awaitable<void> drop_queued_copies(std::string session_id);

// At the start, before any agent runs: the messages an earlier run left
// queued, each logged in its session as a queued user_message followed by
// the error that it was not sent; then the copies go. A session no longer in
// the index only loses its copy; one that does not read is kept, with a log
// line.
asio::awaitable<void> log_queued_copies_left(events::EventSink& sink);

}  // namespace nolm::engine
