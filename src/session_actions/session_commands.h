#pragma once
// The session commands that the desktop app, the command-line requests and
// the bots share, so that each exists once: sending a message, starting a
// session on a pull request, forking, renaming, detaching, deleting,
// marking read, stopping a turn, and changing a session's flags (settling
// stops agents).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/send_message.h"
#include "records/session_detail.h"
#include "records/session_index_item.h"
#include "session_actions/session_args.h"
#include "store/session_updates.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::session_actions {

namespace asio = boost::asio;

// A base is resolved only for a new session (another session's id names its
// branch); a device stamps the message, with its local time only in a bot's
// folder. Emits "session_created" for a new session.
asio::awaitable<engine::SendAnswer<engine::SendResult>> send_msg(SendMsgArgs args,
                                                                 events::EventSink& sink);

// A new session in a worktree on the pull request's branch, its prompt
// carrying the branch note; with a bot, the session becomes a task of the
// bot's newest chat, which hears of it at its next turn.
asio::awaitable<Result<records::SessionIndexItem>> start_pr_session(StartPrSessionArgs args,
                                                                    events::EventSink& sink);

// The fork with its events; emits "session_created".
asio::awaitable<Result<records::SessionDetail>> fork_session(std::string session_id,
                                                             std::string fork_id, bool worktree,
                                                             events::EventSink& sink);

// Whether deleting the session keeps its children: a bot's chat keeps its
// tasks. False for an unknown session.
asio::awaitable<Result<bool>> session_keeps_children(std::string session_id);

// Removes the session for good: its entries of "remote-tasks.json", its
// hidden children unless it keeps them (kept ones lose their link to it and
// are announced), its agent, its entry and log. Emits "session_deleted"
// with {"sessionId"}; true when the index held it.
asio::awaitable<Result<bool>> delete_session(std::string session_id, events::EventSink& sink);

// read moves completed to idle, unread idle to completed; a running turn is
// never touched. The check and the change are one edit, so of two marks at
// once on the same state one changes it. None when nothing changed.
asio::awaitable<Result<std::optional<records::SessionStatus>>> mark_session_read(
    std::string session_id, bool read, events::EventSink& sink);

// Drops the session's parent reports and pending hand-over, then clears its
// parent, adopter and hidden flag (its descendants are left as they are);
// none for an unknown id. Stops before the index when the reports cannot be
// read.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> detach_entry(
    std::string session_id);

// detach_entry, then "session_changed" with the detached entry.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> detach_session(
    std::string session_id, events::EventSink& sink);

// Stores the title, locked against automatic titles, and emits
// "session_title"; "A session title cannot be empty" for an empty one,
// "no session {id}" for an unknown session.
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
// The body of the interface's, the command line's and the other machines'
// flag changes.
asio::awaitable<Result<std::optional<records::SessionIndexItem>>> set_session_flags(
    std::string session_id, store::SessionFlags flags, events::EventSink& sink);

// After a message to the session: "feature_used" with "bot_message" when it
// works in a bot's folder and no routine started it. Detached; never fails.
void track_bot_message(std::string session_id);
// The same, awaited.
asio::awaitable<void> record_bot_message(std::string session_id);

}  // namespace nolm::session_actions
