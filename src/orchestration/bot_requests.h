#pragma once
// The command-line requests that make, list, rename and remove bots.

#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "records/session_index_item.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// One task per session, in order: its id, title, project and branch, and
// whether it is working.
std::vector<protocol::BotTask> summarize_bot_tasks(
    std::span<const records::SessionIndexItem> sessions);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::CreateBot& req);
// Each bot with its role, whether its newest chat is working, and its open
// tasks.
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::ListBots& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RenameBot& req);
// Answers the bot as it was before it went.
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RemoveBot& req);

}  // namespace nolm::orchestration
