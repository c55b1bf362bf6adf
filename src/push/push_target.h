#pragma once
// What a phone shows and opens for a push about a session, which chats count
// as the same conversation, and whether the push goes at all.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace nolm::push {

namespace asio = boost::asio;

struct PushTarget {
  std::string title;
  std::optional<std::string> open;         // the bot's chat, for a bot's task
  std::vector<std::string> related_chats;  // the bot's chats, oldest first
  std::optional<nlohmann::json> bot;       // {"id", "shape", "hue"} for a bot's chat
};

// None: send nothing (an unknown session, a hidden session's finished turn
// outside a bot's chat, a hidden session of no bot).
asio::awaitable<std::optional<PushTarget>> push_target(std::string session_id, std::string kind);

// The ids of the chats in the bot folder, oldest first; empty when the
// index cannot be read.
asio::awaitable<std::vector<std::string>> bot_chat_ids(std::string folder);

}  // namespace nolm::push
