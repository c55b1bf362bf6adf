#pragma once
// Settings of a session's next turn in its index entry, and the notes that
// go in front of a session's next message.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/approval_policy.h"
#include "records/effort.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

// Stores model (empty: keep the stored one), effort, permission mode and
// fast, and brings an aside or waiting session back; saves and emits
// "session_changed" only when something changed.
asio::awaitable<Result<>> record_turn_settings(std::string session_id, std::string model,
                                               std::optional<records::Effort> effort,
                                               records::ApprovalPolicy permission_mode, bool fast,
                                               events::EventSink& sink);

// The pending note followed by the notes of a bot's folder; taking them is
// delivering them. Never fails.
asio::awaitable<std::optional<std::string>> take_roster_note(std::string session_id);

}  // namespace nolm::engine
