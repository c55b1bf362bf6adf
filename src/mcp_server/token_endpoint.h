#pragma once
// POST "/oauth/token": an authorisation code and its PKCE verifier, or a
// refresh token, exchanged for a new access and refresh token.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/auth/auth.h"
#include "mcp/http_response.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::mcp {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> token_endpoint(auth::Auth& auth, std::string form,
                                             events::EventSink& sink);

}  // namespace nolm::mcp
