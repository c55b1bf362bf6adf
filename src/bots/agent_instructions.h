#pragma once
// What an agent is told before it starts: the harness's own instructions,
// completed for a bot's chat by the bot's brief (after its folder is brought
// up to the current layout) and for a bot's task by how it reports back.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "records/harness_kind.h"

namespace nolm::bots {

// The closing paragraph of a task that reports to the session above it.
std::string_view reporting_back_text();

// `base`, then for a bot's chat a blank line and the bot's brief (its
// roster remembered for the session), for a bot's task a blank line and
// reporting_back_text(); `base` unchanged for any other session.
asio::awaitable<std::string> write_agent_instructions(records::HarnessKind harness,
                                                      std::string base, std::string session_id,
                                                      std::string folder);

// Brings the bot's folder to the current layout: CLAUDE.md and its ignore
// line, a history, INSTRUCTIONS.md merged into AGENTS.md, memory, docs and
// the skills folders, and USER.md once the user's name is known. Each step
// looks first, so a second run changes nothing; failures are logged.
asio::awaitable<void> migrate_bot_folder(Bot bot);
// migrate_bot_folder for the bot whose folder `folder` is; nothing else.
asio::awaitable<void> prepare_bot_folder(std::string folder);

// The text AGENTS.md takes when INSTRUCTIONS.md (`moved`) joins it.
std::string merged_instructions(std::string_view agents, std::string_view moved);

}  // namespace nolm::bots
