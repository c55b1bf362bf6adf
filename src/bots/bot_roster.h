#pragma once
// The roster a bot's agent is given: the other bots, each with the role its
// own AGENTS.md opens with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bots/bot_list.h"

namespace nolm::bots {

// The first line with words once leading "#", "*", "-", ">", blanks and tabs
// are dropped and white space is trimmed; over 160 characters it is cut to
// 160 and "…".
std::optional<std::string> role_line(std::string_view text);

// role_line of the bot folder's AGENTS.md; none when it is missing.
asio::awaitable<std::optional<std::string>> bot_role(Bot bot);

// "The other bots, each with its role:\n\n" and one "- \"name\": role" line
// per other bot in list order, or "There are no other bots yet.".
asio::awaitable<std::string> bot_roster(std::vector<Bot> bots, Bot bot);

}  // namespace nolm::bots
