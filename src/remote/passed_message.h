#pragma once
// The header line a message passed between sessions, bots, routines and
// machines arrives with, telling the receiving agent who wrote it.

#include <optional>
#include <string>
#include <string_view>

#include "records/message_events.h"

namespace nolm::remote {

// "routine", "bot" or "session", in that order of precedence.
std::string_view sender_kind(const records::MessageSender& sender);

// The text unchanged without a sender; else the header line, a blank line
// and the text.
std::string frame_passed_message(std::string_view text,
                                 const std::optional<records::MessageSender>& sender);

}  // namespace nolm::remote
