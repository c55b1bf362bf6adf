#pragma once
// Which bot a session works for, and the chat through which that bot is
// reached: a bot's task is a session below one of its chats, and a bot has
// a series of chats of which the newest is the one to talk to.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bots/bot_list.h"
#include "records/session_index_item.h"
#include "runtime/async_mutex.h"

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

// The bot's newest chat (the last of bot_chats); none also when the index
// cannot be read.
asio::awaitable<std::optional<records::SessionIndexItem>> latest_bot_chat(Bot bot);

// The id of the first (oldest) chat of the bot whose folder the session
// works in; the id itself when there is no such bot, no chat, or a lookup
// fails.
asio::awaitable<std::string> first_chat_id(std::string session_id);

// The newest session in the bot's folder that is no routine's run, archived
// ones included (greatest `created`; of equal times the later in the index).
asio::awaitable<std::optional<records::SessionIndexItem>> newest_bot_session(Bot bot);

// One lock per bot id for the whole process: one message at a time gets
// from a sender to the bot's chat, so two cannot both start its first chat.
std::shared_ptr<runtime::AsyncMutex> bot_lock(std::string_view bot_id);

}  // namespace nolm::bots
