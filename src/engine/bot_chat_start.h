#pragma once
// A bot's new chat: the bot's other chats stop, and the new one gets the
// notes its first turn needs (the bot's opening messages for its first chat,
// the earlier chats carried over for a later one). Routine runs are left
// alone.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/harness_kind.h"

namespace nolm::engine {

namespace asio = boost::asio;

// Never fails.
asio::awaitable<void> kickoff_bot_chat(records::HarnessKind harness, std::string session_id,
                                       std::string folder);

}  // namespace nolm::engine
