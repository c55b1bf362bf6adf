#pragma once
// Where one command-line request is carried out: here, by the request
// handler, or on the machine that holds its session.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// The session a request acts on, for the requests that act on one.
std::optional<std::string> session_of_request(const protocol::Request& request);

// Failures come back as the `Error` answer.
asio::awaitable<protocol::Response> dispatch_request(RequestContext& ctx,
                                                     const protocol::Request& request);

}  // namespace nolm::orchestration
