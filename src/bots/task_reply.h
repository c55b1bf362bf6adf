#pragma once
// Looking into bot chats without opening them: the preview the bot list
// shows under each chat, and what a bot answered a task that wrote into its
// chat. Both only read logs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_previews.h"

namespace nolm::bots {

namespace asio = boost::asio;

// Each chat's preview from its last 20 turns, keyed by id (a later
// duplicate replaces the earlier); the first unreadable log fails it all.
asio::awaitable<Result<std::map<std::string, BotPreview>>> bot_previews(
    std::vector<std::string> session_ids);

// How far back a task's message is looked for.
struct ReplySearch {
  uint64_t window = 32ull << 20;  // bytes from the log's end
  uint64_t block = 256ull << 10;
  int tries = 10;  // task messages tried
};
// The reply in `log` to the newest message of `task_id` that was answered:
// its texts joined by a blank line; none when no such message is found. An
// empty task id matches nothing.
Result<std::optional<std::string>> task_reply_in_log(const std::string& log,
                                                     std::string_view task_id,
                                                     const ReplySearch& search = {});

// task_reply_in_log on the chat's log; "could not open session file: …"
// when it cannot be opened.
asio::awaitable<Result<std::optional<std::string>>> bot_task_reply(std::string session_id,
                                                                   std::string task_id);

}  // namespace nolm::bots
