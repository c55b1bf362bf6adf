/*
 * Answers each newline-ended request on a local socket with the same prepared error line, without
 * parsing the request. Reads and writes alternate, and the first error on either ends the loop and
 * closes the socket.
 */
#include "orchestration/serve_connection.h"

#include <cstddef>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/response.h"

namespace nolm::orchestration {
namespace {

// A request line longer than this ends the connection rather than the
// server's memory.
constexpr std::size_t kRequestLineLimit = 64u << 20;

}  // namespace

asio::awaitable<void> serve_orchestration_connection(asio::local::stream_protocol::socket socket,
                                                     events::EventSink&) {
  const std::string answer = protocol::write_response(
      protocol::response::Error{"orchestration is not available in this build yet."});
  std::string buffer;
  for (;;) {
    auto [read_error, size] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kRequestLineLimit),
                                        '\n', asio::as_tuple(asio::use_awaitable));
    // End of stream and a line over the limit both arrive here as an error value, since as_tuple
    // keeps them from being thrown.
    if (read_error) break;
    // The read may go past the newline, and `size` counts up to and including it. With "a\nb"
    // buffered, 2 bytes go and "b" stays as the start of the next request.
    buffer.erase(0, size);
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(answer),
                                                             asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace nolm::orchestration
