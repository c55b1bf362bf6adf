#pragma once
// The user's reaction to one of the agent's messages in a bot's chat: it is
// recorded in that chat, and the bot's newest chat is told in a kickoff.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::orchestration {

namespace asio = boost::asio;

// Fails, recording nothing, for a session that is missing, no bot's chat or
// a routine's run, an unknown reaction, a bot whose chats are all settled,
// or a message that is not the main agent's text; a failed send comes after
// the reaction was recorded.
asio::awaitable<Result<>> react_to_message(std::string session_id, std::string message_id,
                                           std::string emoji, events::EventSink& sink);

// Binds "react_to_message" of the interface.
void bind_reactions();

}  // namespace nolm::orchestration
