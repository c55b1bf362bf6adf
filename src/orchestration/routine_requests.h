#pragma once
// The routine requests of the command line: add, list, pause or resume,
// remove and run now, each on the bot the request names or the bot whose
// chat sends it.

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::AddRoutine& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::ListRoutines& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::SetRoutinePaused& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RemoveRoutine& req);
asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::RunRoutine& req);

}  // namespace nolm::orchestration
