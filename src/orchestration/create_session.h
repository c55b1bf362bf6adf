#pragma once
// "create_session": a new agent session in a project, for the user's command
// line or for an agent inside a session, with its settings worked out from
// the request, the sessions that start it and fixed defaults.

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

asio::awaitable<protocol::Response> handle_create_session(RequestContext& ctx,
                                                          const protocol::CreateSession& req);

}  // namespace nolm::orchestration
