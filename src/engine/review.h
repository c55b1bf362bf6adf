#pragma once
// The review a bot's learning step asks for: sent to the session as the
// app's own message, marked as a kickoff so it is not taken for the user's.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

asio::awaitable<Result<>> send_review(std::string session_id, std::string prompt,
                                      events::EventSink& sink);
// send_review in the background; a failure is logged as "[bot review err] {}".
void spawn_review(std::string session_id, std::string prompt, events::EventSink& sink);

}  // namespace nolm::engine
