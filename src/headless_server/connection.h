#pragma once
// One accepted loopback connection: its first request line decides the
// handler, every HTTP reply ends the connection. Internal to the server area;
// the routes write their replies with http_reply.h.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.h"
#include "base/unicode.h"
#include "headless_server/answer_limits.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// What a look at a connection's first bytes found.
struct FirstLineLook {
  bool decided = false;  // false: the line has not fully come yet
  // When decided: the line, or none when the connection ended or failed or
  // 2048 bytes hold no CR LF.
  std::optional<std::string> line;
};

// What the accept loop gives each connection. The values that the WebSocket
// link and the sign-in page pass on join it with those handlers.
struct ConnectionContext {
  beast::tcp_stream stream;
  tcp::endpoint peer;
  std::shared_ptr<const std::string> serve_token;
  // "tunnel-url" in the data directory: the one public origin the
  // WebSocket link admits besides loopback.
  std::filesystem::path tunnel_url;
  // The accept loop's look at the first line, handed on so that the
  // connection does not look again at what was seen.
  std::optional<FirstLineLook> first_look;
  // What the WebSocket link lets pile up for a client that reads slowly.
  AnswerLimits answer_limits;
};

// Handles the connection to its end; failures are logged as
// "[serve conn {peer}] {error}", never thrown.
asio::awaitable<void> serve_http(ConnectionContext context);

// Ends a connection whose reply is written: shuts the sending side, then
// reads and discards what the client still sends until it closes, for at
// most 2 seconds and 8 MiB, and closes.
asio::awaitable<void> linger_close(beast::tcp_stream& stream);

using nolm::utf8_lossy;

// The bytes before the first CR LF of the connection, looked at without
// consuming them (at most 2048, up to 300 looks 10 ms apart once data came),
// with ill-formed UTF-8 as U+FFFD; none when the connection ends or fails,
// 2048 bytes hold no CR LF, or the looks are given up. The wait for the
// first bytes is the caller's to bound.
asio::awaitable<std::optional<std::string>> peek_request_line(tcp::socket& socket);

// One look at the first line as peek_request_line sees it, without waiting;
// `seen`, when given, gets the bytes looked at.
FirstLineLook request_line_now(int socket, std::string* seen = nullptr);

// The first line within the deadline for it (10 s), none for a client that
// sent none in time; `looked`: a look without waiting just found none yet.
asio::awaitable<std::optional<std::string>> first_line_within_deadline(tcp::socket& socket,
                                                                       bool looked);

}  // namespace nolm::server
