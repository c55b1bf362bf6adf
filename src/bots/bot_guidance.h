#pragma once
// The standing brief of a bot's agent, added after the harness's own
// instructions in every session that runs in a bot's folder.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/bot_list.h"
#include "bots/chat_opening.h"
#include "records/harness_kind.h"

namespace nolm::bots {

inline constexpr size_t kAgentsCap = 16000;

// Each "{key}" whose key is listed (the first pair of that key wins) is
// replaced by its value, which is not filled again; any other brace stays.
// Trailing white space is dropped.
std::string fill_template(std::string_view text,
                          const std::vector<std::pair<std::string_view, std::string>>& values);

// The brief for the bot: its name and folder, the other bots, a note when
// its AGENTS.md is empty or over the cap, what it knows of the user's name,
// and the harness's way of handing off long work.
std::string build_bot_instructions(const Bot& bot, std::string_view others,
                                   std::string_view agents_md, const UserName& user,
                                   const records::HarnessKind& harness);

}  // namespace nolm::bots
