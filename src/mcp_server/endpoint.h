#pragma once
// The MCP endpoint's HTTP face: one connection served as HTTP/1.1 with
// persistent connections, each request routed to the discovery documents,
// registration, the sign-in page, the token endpoint or the JSON-RPC
// exchange of POST "/mcp", which needs a live bearer token.

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"
#include "mcp_server/dispatch.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::mcp::auth {
class Auth;
}

namespace nolm::mcp {

namespace beast = boost::beast;

struct ConnectionLimits {
  // Each request's head, its body and the idle time before the next one.
  std::chrono::milliseconds request_time{std::chrono::seconds(120)};
  // A connection this old is closed after its current answer.
  std::chrono::milliseconds connection_age{std::chrono::seconds(120)};
};

struct McpServer {
  auth::Auth& auth;
  ToolBox tools;
  events::EventSink& sink;
  ConnectionLimits limits;
  // "tunnel-url" in the data directory: the public address, when remote
  // access serves one, that the documents name and whose pages may call.
  std::filesystem::path tunnel_url{};
};

// Serves the connection until the client closes it, it idles out or grows
// old; fails with the HTTP machinery's failure or "mcp connection timed
// out" (a request that did not arrive in time). Closes the stream.
asio::awaitable<Result<>> serve_mcp_connection(beast::tcp_stream& stream, const McpServer& server);

}  // namespace nolm::mcp
