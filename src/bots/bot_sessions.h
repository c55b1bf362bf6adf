#pragma once
// Which bot a session works for, and the chat through which that bot is
// reached: a bot's task is a session below one of its chats, and a bot has
// a series of chats of which the newest is the one to talk to.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/session_index_item.h"

namespace nolm::bots {

namespace asio = boost::asio;

// The session itself or the nearest of its ancestors (through
// parentSessionId; an entry is never its own parent), at most 8 sessions in
// all, whose working folder is a bot's folder. None when "bots.json" lists
// no bot, the session is not in the index, or a lookup fails.
asio::awaitable<std::optional<records::SessionIndexItem>> bot_for_session_id(
    std::string session_id);

// Whether the session is a bot's task: false for a bot's chat itself (its
// folder is the bot's), else whether bot_for_session_id finds a bot.
asio::awaitable<bool> bot_for_session(records::SessionIndexItem entry);

// The entry itself when it is archived or a routine's run; when its folder
// is a bot's, the newest of that bot's chats that is neither archived nor a
// routine's run (the entry itself when there is none or the list cannot be
// read); the entry itself when no bot has that folder.
asio::awaitable<records::SessionIndexItem> bot_chat_for(records::SessionIndexItem entry);

}  // namespace nolm::bots
