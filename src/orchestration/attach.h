#pragma once
// Attaching a task to a bot: a session started outside any bot's chat
// becomes a task of the bot's newest chat, the bot is briefed in that chat,
// and the task's agent is told, before its next turn, where its reports go.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "bots/bot_list.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/summaries.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The task's record here, or the summary another machine answered.
using AttachedTask = std::variant<records::SessionIndexItem, protocol::SessionSummary>;

asio::awaitable<Result<AttachedTask>> attach_task(std::string session_id, std::string bot,
                                                  events::EventSink& sink);

// What the bot's chat is told of the task as it was found before the attach.
asio::awaitable<Result<std::string>> attach_briefing(records::SessionIndexItem task,
                                                     bool turn_running);
// Queues, for a live task whose agent runs, the note that its final message
// of each turn now goes to the bot. Never fails.
asio::awaitable<void> task_handover_note(std::string session_id, std::string bot_name);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::AttachSession& req);

}  // namespace nolm::orchestration
