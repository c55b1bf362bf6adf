#pragma once
// What the session engine asks of the bots around a turn: a bot's earlier
// chats, the note that carries them into a new chat, the hand-over note of a
// task that moved between agents, the askers waiting for a session's answer
// and the question the app asks after a new bot's first turn. Least form:
// the carry-over note names the earlier chats only, the hand-over note is
// the one queued for the session, and waiting askers are answered by
// nothing yet.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::bots {

// The stored sessions working in the bot's folder, oldest first.
asio::awaitable<Result<std::vector<records::SessionIndexItem>>> bot_chats(std::string folder);

std::string bot_carry_over_note(const Bot& bot,
                                const std::vector<records::SessionIndexItem>& earlier);

struct HandOver {
  bool given = false;
  // The agent must begin a conversation of its own instead of resuming.
  bool fresh = false;
};
// Nothing for an entry that is not switched; otherwise the note queued for
// the session becomes its pending note.
HandOver hand_over_note(const records::SessionIndexItem& entry);

Result<> answer_waiters(std::string_view session_id, const std::vector<std::string>& waiters,
                        std::string_view outcome, events::EventSink& sink);

void register_name_question(std::string session_id, std::string question);
std::optional<std::string> take_name_question(std::string_view session_id);

}  // namespace nolm::bots
