#pragma once
// Messages to bots: a bot is reached through its newest chat, and a bot
// without one gets its first chat, started in its folder with the message
// as its first turn. One lock per bot keeps two first messages from
// starting two chats.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/summaries.h"
#include "records/message_events.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The bot with its newest chat; working false, no role and no tasks.
asio::awaitable<protocol::BotSummary> summarize_bot(bots::Bot bot);

// The bot's chat, begun with `text` (framed by the caller): its agent,
// model, effort and fast flag from the bot's newest session, else from the
// asking session, else Claude Code's defaults; its permission mode from the
// bot's newest session, else auto. With `kickoff` the text is marked as the
// app's own while it is sent.
asio::awaitable<Result<records::SessionIndexItem>> start_bot_chat(
    std::optional<records::SessionIndexItem> asking, std::optional<records::MessageSender> sender,
    bots::Bot bot, std::string text, bool kickoff, events::EventSink& sink);

// `remote_sender` and `ask_id` come with a request another machine passed
// on; a local request has neither.
struct BotMessage {
  std::string bot;
  std::string prompt;
  std::optional<std::string> from_session_id;
  bool ask = false;
  std::optional<records::MessageSender> remote_sender;
  std::optional<std::string> ask_id;
};
asio::awaitable<Result<protocol::response::BotSent>> send_bot_message(BotMessage message,
                                                                      events::EventSink& sink);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SendToBot& req);

}  // namespace nolm::orchestration
