#pragma once
// The user's answer to a permission card or a question card of a running
// session: the pending entry is taken out, the agent is answered in its own
// protocol, and the decision is shown as a permission_decided event.

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// "no pending permission request {}", "unknown permission option {}" (the
// entry stays), "this control is not wired for this harness".
asio::awaitable<Result<>> respond_permission(std::string session_id, std::string request_id,
                                             std::string option_id, events::EventSink& sink);

// An empty map skips the questions (label "Skipped").
asio::awaitable<Result<>> answer_questions(std::string session_id, std::string request_id,
                                           std::map<std::string, std::string> answers,
                                           events::EventSink& sink);

}  // namespace nolm::engine
