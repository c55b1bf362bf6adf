/*
 * Builds bodiless error replies, sends replies over a socket and checks presented tokens. Sending
 * tries the socket directly and awaits an asynchronous write only once the socket's buffer is
 * full; a failed write comes back as error text.
 */
#include "headless_server/http_reply.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace nolm::server {

std::string error_reply(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

asio::awaitable<Result<>> write_reply(beast::tcp_stream& stream, std::string reply, bool more) {
  // A reply that fits the socket's buffer is written at once; the rest (if
  // any) waits for room.
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_DONTWAIT keeps a full buffer from blocking the thread, and MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE, which could end the process.
    ssize_t n = ::send(stream.socket().native_handle(), reply.data() + sent, reply.size() - sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    boost::system::error_code ec(n < 0 ? errno : EPIPE, boost::system::system_category());
    co_return std::unexpected(ec.message());
  }
  if (sent == reply.size()) co_return Result<>{};
  // With 60 of 100 bytes sent, this starts at offset 60 for the last 40. The reply is taken by
  // value, so its bytes live across the wait.
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(reply.data() + sent, reply.size() - sent),
                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return Result<>{};
}

bool token_matches(std::string_view presented, std::string_view serve_token) {
  // An empty serve token would admit whoever presents none.
  if (serve_token.empty() || presented.size() != serve_token.size()) return false;
  // Differences gather without an early exit, so timing does not tell how many leading bytes
  // matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ serve_token[i]);
  }
  return diff == 0;
}

}  // namespace nolm::server
