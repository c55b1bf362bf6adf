#pragma once
// Reactions a bot's agent puts on the user's newest message in the bot's
// chat, in place of a reply.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/learning_events.h"

namespace nolm::bots {

// The canonical emoji of one of the eight reactions, by emoji (trailing
// U+FE0F ignored) or by its name in any ASCII case; else the refusal text.
Result<std::string> canonical_reaction(std::string_view given);

// Checks, in order: the folder is a bot's, the reaction is known, the user
// has sent a message in the session. Nothing is recorded here.
boost::asio::awaitable<Result<records::Reaction>> react_to_last_message(std::string session_id,
                                                                        std::string folder,
                                                                        std::string emoji);

}  // namespace nolm::bots
