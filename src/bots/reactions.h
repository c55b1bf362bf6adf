#pragma once
// Reactions in a bot's chat: the eight emoji a message takes, the prompt
// that tells the bot what the user reacted to, and the bot's own reaction to
// the user's newest typed message.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/agent_event.h"
#include "records/learning_events.h"

namespace nolm::bots {

// The table's emoji of one of the eight reactions, by emoji (trailing
// U+FE0F ignored) or by its name in any ASCII case; else the agent's refusal
// ("no reaction "…": pick one of …").
Result<std::string> parse_reaction(std::string_view given);
// The name of a table emoji ("like" for 👍); empty for any other text.
std::string_view reaction_name(std::string_view emoji);

// The text sent to the bot for the user's reaction: the message quoted on
// one line (280 characters at most), and, with `auto_merge`, the note that
// a 👍 approves landing finished work.
std::string reaction_prompt(std::string_view emoji, std::string_view message, bool auto_merge);

// The newest event of the session's log that `wanted` takes, read back 8
// turns at a time from the end; none when no event in the log does.
boost::asio::awaitable<Result<std::optional<records::AgentEvent>>> find_event_back(
    std::string session_id, std::function<bool(const records::AgentEvent&)> wanted);

// The agent's reaction, checked in order: the folder is a bot's, the
// reaction is known, the user has typed a message in the session (not a
// kickoff, not a passed message, not a subagent's). Nothing is recorded.
boost::asio::awaitable<Result<records::Reaction>> react_from_agent(std::string session_id,
                                                                   std::string folder,
                                                                   std::string emoji);

}  // namespace nolm::bots
