#pragma once
// "link_issues": tags a session with tracker issues, or takes the tags off.

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Each identifier is stored as soon as it is read; one that cannot be read
// ends the request, keeping those before it.
asio::awaitable<Result<protocol::response::Linked>> link_session_issues(
    const protocol::LinkIssues& req, events::EventSink& sink);

asio::awaitable<protocol::Response> handle_request(RequestContext& ctx,
                                                   const protocol::LinkIssues& req);

}  // namespace nolm::orchestration
