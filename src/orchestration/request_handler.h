#pragma once
// Carrying out one command-line request on this machine: one
// `handle_request` overload per command, each reading its payload and
// answering with the body that does the work. Handlers whose owner is not
// built yet answer the stand-in failure.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orchestration/request_context.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace nolm::orchestration {

namespace asio = boost::asio;

// Every failure comes back as the `Error` answer; nothing is thrown.
asio::awaitable<protocol::Response> handle_cli_request(RequestContext& ctx,
                                                       const protocol::Request& request);

// The stand-in answer of a request whose owner is missing:
// "{what} is not available in this build yet."
protocol::Response not_available(std::string_view what);

}  // namespace nolm::orchestration
