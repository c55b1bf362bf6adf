#pragma once
// A bot's new chat: the bot's other chats stop, and the new one gets the
// notes its first turn needs (the bot's opening messages for its first chat,
// the earlier chats carried over for a later one). Routine runs are left
// alone.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/send_message.h"
#include "records/harness_kind.h"
#include "records/session_index_item.h"

namespace nolm::engine {

namespace asio = boost::asio;

// Never fails.
asio::awaitable<void> kickoff_bot_chat(records::HarnessKind harness, std::string session_id,
                                       std::string folder);

// A bot's new chat begun with `request` (a new session): with `kickoff` its
// prompt is marked as the app's own while it is sent; "session_created" is
// emitted for the entry it answers.
asio::awaitable<Result<records::SessionIndexItem>> begin_bot_chat(SendRequest request,
                                                                  bool kickoff);

}  // namespace nolm::engine
