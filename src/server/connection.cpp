/*
 * Serves one accepted connection from its first line to its end. serve_http peeks at the request
 * line under a deadline, lets route_for choose the route, and hands the stream to that route's
 * handler. Since the line is only peeked, the handler still reads the request from its first byte.
 * Handlers write their own replies, for which write_reply, error_reply and token_matches are
 * shared; an error they return is logged here with the peer's address.
 */
#include "server/connection.h"

#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "base/result.h"
#include "base/unicode.h"
#include "runtime/runtime.h"
#include "server/file_route.h"
#include "server/http_route.h"
#include "server/upload_route.h"
#include "server/ws_link.h"

namespace nolm::server {
namespace {

constexpr std::size_t kPeekLimit = 2048;
// With kPeekPause this bounds the waiting between peeks: 299 pauses of 10 ms, about 3 seconds.
// kFirstLineDeadline also covers a peer that sends nothing, where the first receive would go on
// waiting.
constexpr int kPeekAttempts = 300;
constexpr auto kPeekPause = std::chrono::milliseconds(10);
constexpr auto kFirstLineDeadline = std::chrono::seconds(10);

std::string peer_text(const tcp::endpoint& peer) {
  auto address = peer.address();
  // IPv6 addresses hold colons themselves, so brackets set the port apart: "[::1]:8080".
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(peer.port());
}

asio::awaitable<std::optional<std::string>> first_line_within_deadline(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, kFirstLineDeadline);
  // Whichever side finishes first cancels the other. Index 0 means the peek ended in time, though
  // it may itself have found no line.
  auto first = co_await (peek_request_line(socket) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

}  // namespace

std::string error_reply(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// `reply` is taken by value so that the bytes live in the coroutine frame during the write;
// asio::buffer only points at them.
asio::awaitable<Result<>> write_reply(beast::tcp_stream& stream, std::string reply) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return Result<>{};
}

bool token_matches(std::string_view presented, std::string_view serve_token) {
  // An empty serve token would admit whoever presents none.
  if (serve_token.empty() || presented.size() != serve_token.size()) return false;
  // Differing bits are collected over the whole length instead of stopping at the first
  // difference, so the time taken does not tell how many leading characters were right.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ serve_token[i]);
  }
  return diff == 0;
}

asio::awaitable<std::optional<std::string>> peek_request_line(tcp::socket& socket) {
  std::array<char, kPeekLimit> seen;
  for (int attempt = 0; attempt < kPeekAttempts; ++attempt) {
    // Bytes already peeked stay queued, so the next receive returns at once with the same
    // unfinished line; without the pause the loop would spin.
    if (attempt > 0) co_await runtime::sleep_for(kPeekPause);
    auto [ec, n] = co_await socket.async_receive(asio::buffer(seen), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    // Zero bytes means the peer closed its side before a line was complete.
    if (ec || n == 0) co_return std::nullopt;
    std::string_view bytes(seen.data(), n);
    if (n >= 2) {
      if (auto crlf = bytes.find("\r\n"); crlf != std::string_view::npos) {
        co_return utf8_lossy(bytes.substr(0, crlf));
      }
    }
    // The buffer is full without a line end, and another peek would show the same bytes again.
    // Line and CRLF together must therefore fit in 2048 bytes.
    if (n >= kPeekLimit) co_return std::nullopt;
  }
  co_return std::nullopt;
}

// Owns the context for the whole connection: the handlers borrow the stream and the token from it,
// and returning drops the stream and closes the socket.
asio::awaitable<void> serve_http(ConnectionContext context) {
  auto line = co_await first_line_within_deadline(context.stream.socket());
  if (!line) co_return;
  Result<> handled;
  switch (route_for(*line)) {
    case Route::file:
      handled = co_await serve_file(context.stream, *context.serve_token);
      break;
    case Route::upload:
      handled = co_await receive_upload(context.stream, *context.serve_token);
      break;
    case Route::websocket:
      handled = co_await serve_frames(context);
      break;
    case Route::forward:
    case Route::auth_callback:
      // Forwarding and the sign-in page come with their subsystems; until
      // then such a connection is dropped unanswered.
      co_return;
  }
  // A refusal that was written in full, such as the 401 of serve_file, counts as handled and is
  // not logged.
  if (!handled) log_line("[serve conn " + peer_text(context.peer) + "] " + handled.error());
}

}  // namespace nolm::server
