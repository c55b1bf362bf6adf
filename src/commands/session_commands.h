#pragma once
// The session commands that the desktop app, the command-line requests and
// the bots share, so that each exists once: renaming, stopping a turn, and
// changing a session's flags (settling stops agents).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/session_index_item.h"
#include "store/session_updates.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::commands {

namespace asio = boost::asio;

// Stores the title, locked against automatic titles, and emits
// "session_title"; "A session title cannot be empty" for an empty one.
// Nothing happens for an unknown session.
asio::awaitable<Result<>> rename_session(std::string session_id, std::string title,
                                         events::EventSink& sink);

// Interrupts the running turn in the agent's own protocol.
asio::awaitable<Result<>> stop_session_command(std::string session_id, events::EventSink& sink);

// Stores the given flags (absent ones unchanged); `archived` also goes to
// the session's hidden descendants, and a bot's chat that becomes settled
// settles the bot's other chats. Emits "session_changed" for each session
// touched and, when settling, stops the agent of each settled session
// (a failure there is logged, not returned). None for an unknown session;
// fails when the index cannot be read or written.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> stop_settled_session(
    std::string session_id, store::SessionFlags flags, events::EventSink& sink);

// The same operation under the name the request handlers use.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> apply_session_flags(
    std::string session_id, store::SessionFlags flags, events::EventSink& sink);

}  // namespace nolm::commands
