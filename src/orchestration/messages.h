#pragma once
// Messages between sessions: the one road by which a session, a bot, a
// routine or another machine puts a message into a session, with the guard
// against bots talking to each other without end.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "bots/bot_lookups.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/message_events.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The sender record given by a caller that has one (a bot's message, a
// message from another machine) is used as it is and never guarded; else it
// is built from `from_session_id`.
asio::awaitable<Result<protocol::response::Sent>> send_session_message(
    std::string session_id, std::string prompt, std::optional<std::string> from_session_id,
    std::optional<records::MessageSender> sender, events::EventSink& sink);

// Lets a bot's message go (stamping the sender with its exchange and hop,
// and `ask` when it asks for an answer) or refuses it; a refusal that
// carries a notice puts the notice into the sender's session.
asio::awaitable<Result<>> bot_guard(std::string_view prompt, records::MessageSender& sender,
                                    const bots::Bot& target, bool asks, events::EventSink& sink);

// The talk check of a bot's message into a bot's chat (not a routine run's
// session): `bot_guard` against the bot whose folder the target is; nothing
// for any other target.
asio::awaitable<Result<>> guard_bot_chat(const records::SessionIndexItem& target,
                                         std::string_view prompt, records::MessageSender& sender,
                                         events::EventSink& sink);

// The texts of a refusal: the notice shown in the sender's session (none
// for a repeat) and the failure the sender's agent reads.
std::optional<std::string> bot_guard_notice(bots::TalkVerdict verdict, std::string_view sender_name,
                                            std::string_view receiver_name);
std::string bot_guard_refusal(bots::TalkVerdict verdict, std::string_view receiver_name);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SendMessage& req);

}  // namespace nolm::orchestration
