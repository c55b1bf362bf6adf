#pragma once
// "GET /file?" and "POST /upload?" with "via": the request goes on to the
// named shared machine's server with its token, and its answer comes back
// chunk by chunk. Internal to the server area.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"
#include "headless_server/request_head.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// What a forwarded request's query becomes: the client's token, the last
// "via" and the other pairs re-encoded in order (letters, digits and "*-._"
// stay, a space is "+", other bytes "%XX").
struct ForwardQuery {
  std::string token;
  std::string machine;
  std::string query;
};
ForwardQuery forward_query(std::string_view query, const HeadFields& fields);

// "HTTP/1.1 {code} {reason}\r\n" then the four headers the machine sent
// whose values are visible ASCII and tabs, then "Connection: close".
struct ReplyHeader {
  std::string name;
  std::string value;
};
std::string relayed_head(unsigned code, const std::vector<ReplyHeader>& headers);

// 45 seconds, plus one for every full 65536 bytes of an upload body.
std::chrono::seconds forward_limit(std::uint64_t upload_bytes);

// The route on a connection whose first line was recognised as forwarded.
asio::awaitable<Result<>> forward_file_request(beast::tcp_stream& stream, RequestHead head,
                                               std::string_view serve_token);

}  // namespace nolm::server
