#pragma once
// What the session engine asks of the bots around a turn: a bot's earlier
// chats, the note that carries them into a new chat, the hand-over note of a
// task that moved between agents, the answers a bot's chat owes its askers
// and the question the app asks after a new bot's first turn.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "bots/session_notes.h"
#include "bots/task_note.h"
#include "records/message_events.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::bots {

// The bot's chats: the sessions working in its folder that are neither
// archived nor a routine's run, oldest first (an unreadable `created` first,
// equal times in index order).
asio::awaitable<Result<std::vector<records::SessionIndexItem>>> bot_chats(std::string folder);

// The session's last switch of agents as last_switch of task_note.h finds
// it, read from the end of the log and widened only while nothing decides;
// a log that cannot be read counts as one without events.
asio::awaitable<LastSwitch> last_switch(records::HarnessKind harness, std::string session_id);

struct HandOver {
  bool given = false;
  // The agent must begin a conversation of its own instead of resuming.
  bool fresh = false;
};
// Nothing for an entry that is not switched, or whose agent already
// replied since the switch; otherwise the task's hand-over note is added
// to the session's pending note (once for a switch, while it stands there)
// and the answer says whether the agent begins a conversation of its own.
asio::awaitable<HandOver> hand_over_note(records::SessionIndexItem entry);

// Passes a message into a session as from `sender` (orchestration's
// delivery, which the bots cannot reach themselves).
using PassMessage = std::function<asio::awaitable<Result<>>(
    std::string target, std::string text, records::MessageSender sender, events::EventSink& sink)>;

// The turn's text, as the reply of the bot's chat `session_id`, to each
// asker in order: a remote ask's answer into "bot-answers.json", an asking
// bot's newest chat, else the asking session. Replies of a session that is
// no bot's chat, to an asker bot not found or without a chat, or to a
// remote ask no longer listed are dropped; a reply that fails is logged as
// "[bot answer err] {}" and the others are still passed. Fails only when the
// replier cannot be looked up.
asio::awaitable<Result<>> answer_waiters(std::string session_id, std::vector<OwedReply> waiters,
                                         std::string outcome, events::EventSink& sink,
                                         PassMessage pass);

void register_name_question(std::string session_id, std::string question);
std::optional<std::string> take_name_question(std::string_view session_id);

}  // namespace nolm::bots
