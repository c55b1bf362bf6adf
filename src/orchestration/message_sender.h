#pragma once
// Who sends a message, described from the sending session.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/message_events.h"

namespace nolm::orchestration {

// None without an id, for an unknown session or when the index cannot be
// read. A routine's run is a routine (its own title), even in a bot's
// folder; a session in a bot's folder is that bot (its name and id); any
// other session is itself (its title).
//
// The one sender record of a speaking session, for messages, reports and
// requests sent to other machines alike: `hop` stays unset here and counts
// from 1 once the bot guard stamps an exchange on it.
boost::asio::awaitable<std::optional<records::MessageSender>> build_message_sender(
    std::optional<std::string> session_id);
inline boost::asio::awaitable<std::optional<records::MessageSender>> message_sender_for(
    std::optional<std::string> session_id) {
  return build_message_sender(std::move(session_id));
}

}  // namespace nolm::orchestration
