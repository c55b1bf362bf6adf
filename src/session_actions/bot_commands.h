#pragma once
// The bot operations that reach sessions, shared by the desktop commands
// and the command-line requests: renaming a bot renames its chats, removing
// one stops them first, and editing one may change its chat's permission
// mode. The file steps are the bots' own.

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::session_actions {

namespace asio = boost::asio;

// Renames the bot (and replaces its face when one is given); a new
// spelling renames each chat and queues the rename note.
asio::awaitable<Result<bots::Bot>> update_bot(std::string reference, std::string name,
                                              std::optional<bots::BotAvatar> avatar,
                                              events::EventSink& sink);

// Settles and stops every unarchived session in the bot's folder, then
// removes the bot. A failed stop is only logged; a failed index change
// keeps the bot and its folder.
asio::awaitable<Result<>> remove_bot(std::string id, events::EventSink& sink);
// For the start: the removals a crash cut after the bot's record went are
// finished (its routines, library entry and folder).
asio::awaitable<void> finish_cut_bot_removals();

// update_bot, "bots_changed", then, when the mode differs from the newest
// chat's, the mode stored in that chat with "session_changed" and
// "bot_permission_changed". An index failure there is the answer, with the
// new name and face left saved.
asio::awaitable<Result<bots::Bot>> edit_bot(std::string reference, std::string name,
                                            std::optional<bots::BotAvatar> avatar,
                                            std::optional<records::ApprovalPolicy> mode,
                                            events::EventSink& sink);

// Turns the bot's permission to merge on or off. Claude Code notices a
// change of its settings file only some time after it is written, so a
// message sent at once could still be asked about; the agent of each of
// the bot's sessions that is doing nothing now is ended, and the next
// message starts one that reads the rules as written. A turn that runs
// keeps its agent.
asio::awaitable<Result<>> set_bot_auto_merge(std::string reference, bool on);

}  // namespace nolm::session_actions
