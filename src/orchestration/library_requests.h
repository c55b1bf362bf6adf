#pragma once
// The library requests of the command line: file a link or file, list the
// bot's items and documents, and remove an item, each on the bot the
// request names or the bot whose chat sends it.

#include <boost/asio/awaitable.hpp>

#include "bots/bot_list.h"
#include "bots/library.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

protocol::LibraryItemSummary library_item_summary(const bots::Bot& bot,
                                                  const bots::LibraryItem& item);
protocol::LibraryItemSummary library_item_summary(const bots::Bot& bot,
                                                  const bots::LibraryDoc& doc);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::AddLibraryItem& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::ListLibrary& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RemoveLibraryItem& req);

}  // namespace nolm::orchestration
