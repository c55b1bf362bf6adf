#pragma once
// What every HTTP route of the server replies with: the reply writer, the
// error replies, the guard headers of served bodies and the serve token's
// check. Internal to the server area.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A served body is read as the type the reply gives, never as a browser
// would guess it from the bytes.
inline constexpr std::string_view kNoSniff = "X-Content-Type-Options: nosniff\r\n";
// A served file, besides, never runs as a page of this origin, whatever it
// holds.
inline constexpr char kServedFileGuards[] =
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";

// "HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
std::string error_reply(std::string_view status);

// Writes the whole reply; `more` when a body follows at once (it may then
// leave in the same segment).
asio::awaitable<Result<>> write_reply(beast::tcp_stream& stream, std::string reply,
                                      bool more = false);

// Equal length and bytes, compared over the whole length whatever differs;
// never for an empty serve token.
bool token_matches(std::string_view presented, std::string_view serve_token);

}  // namespace nolm::server
