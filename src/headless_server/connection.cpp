#include "headless_server/connection.h"

#include <sys/socket.h>
#include <unicode/unistr.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/result.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "headless_server/asset_route.h"
#include "headless_server/file_route.h"
#include "headless_server/forward_route.h"
#include "headless_server/http_reply.h"
#include "headless_server/http_route.h"
#include "headless_server/request_head.h"
#include "headless_server/sign_in_page.h"
#include "headless_server/upload_route.h"
#include "headless_server/ws_link.h"
#include "mcp/auth/auth.h"
#include "mcp_server/endpoint.h"
#include "runtime/runtime.h"

namespace nolm::server {
namespace {

constexpr std::size_t kPeekLimit = 2048;
constexpr int kPeekAttempts = 300;
constexpr auto kPeekPause = std::chrono::milliseconds(10);
constexpr auto kFirstLineDeadline = std::chrono::seconds(10);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8388608;

std::string peer_text(const tcp::endpoint& peer) {
  auto address = peer.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(peer.port());
}

FirstLineLook judge_peek(std::string_view bytes) {
  if (bytes.size() >= 2) {
    if (auto crlf = bytes.find("\r\n"); crlf != std::string_view::npos) {
      return {true, utf8_lossy(bytes.substr(0, crlf))};
    }
  }
  if (bytes.size() >= kPeekLimit) return {true, std::nullopt};
  return {};
}

// A look without waiting: a client sends its request with the connection,
// so it is usually there by the time the connection is served, and the
// connection's first wake-ups (a timer, a wait) are not needed.
FirstLineLook peek_now(int socket, std::string* bytes = nullptr) {
  std::array<char, kPeekLimit> seen;
  ssize_t n;
  do {
    n = ::recv(socket, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  if (n <= 0) return {true, std::nullopt};
  std::string_view looked(seen.data(), static_cast<std::size_t>(n));
  if (bytes) bytes->assign(looked);
  return judge_peek(looked);
}

// Each failure is its own line, naming its client.
void note_failure(ConnectionContext& context, const std::string& failure) {
  log_line("[serve conn " + peer_text(context.peer) + "] " + log_safe(failure));
}

// Head reading, the checks every route shares, then the route.
asio::awaitable<Result<>> serve_route(ConnectionContext& context, Route route) {
  auto head = co_await read_request_head(context.stream);
  if (!head) {
    note_failure(context, head.error());
    // No reply was written: nothing to linger for.
    boost::system::error_code ec;
    context.stream.socket().close(ec);
    co_return Result<>{};
  }
  // Two readers could end such a body in different places (a smuggled
  // request, or chunk framing stored as file bytes).
  if (ambiguous_framing(*head))
    co_return co_await write_reply(context.stream, error_reply("400 Bad Request"));
  if (route == Route::forward)
    co_return co_await forward_file_request(context.stream, std::move(*head), *context.serve_token);
  if (route == Route::file)
    co_return co_await serve_file(context.stream, std::move(*head), *context.serve_token);
  co_return co_await receive_upload(context.stream, std::move(*head), *context.serve_token);
}

// The product's MCP endpoint: its tools, the process's authorisation state
// and event sink.
asio::awaitable<Result<>> serve_mcp(ConnectionContext& context) {
  static const mcp::ToolBox* tools =
      new mcp::ToolBox(mcp::product_tools(events::EventSink::global()));
  const mcp::McpServer server{
      mcp::auth::Auth::process(), *tools, events::EventSink::global(), {}, context.tunnel_url};
  co_return co_await mcp::serve_mcp_connection(context.stream, server);
}

}  // namespace

asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Closing with unread bytes would make the kernel reset the connection and
  // drop reply bytes not yet delivered: read and discard until the client
  // closes, within bounds.
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  stream.expires_after(kLingerTime);
  while (drained < kLingerBytes) {
    auto [read_ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    drained += n;
  }
  stream.expires_never();
  stream.socket().close(ec);
}

asio::awaitable<std::optional<std::string>> peek_request_line(tcp::socket& socket) {
  std::array<char, kPeekLimit> seen;
  for (int attempt = 0; attempt < kPeekAttempts; ++attempt) {
    if (attempt > 0) co_await runtime::sleep_for(kPeekPause);
    auto [ec, n] = co_await socket.async_receive(asio::buffer(seen), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    if (FirstLineLook judged = judge_peek(std::string_view(seen.data(), n)); judged.decided)
      co_return std::move(judged.line);
  }
  co_return std::nullopt;
}

FirstLineLook request_line_now(int socket, std::string* seen) { return peek_now(socket, seen); }

asio::awaitable<std::optional<std::string>> first_line_within_deadline(tcp::socket& socket,
                                                                       bool looked) {
  using namespace asio::experimental::awaitable_operators;
  if (!looked) {
    FirstLineLook now = peek_now(socket.native_handle());
    if (now.decided) co_return std::move(now.line);
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, kFirstLineDeadline);
  auto first = co_await (peek_request_line(socket) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

asio::awaitable<void> serve_http(ConnectionContext context) {
  std::optional<std::string> line;
  if (context.first_look && context.first_look->decided) {
    line = std::move(context.first_look->line);
  } else {
    const bool looked = context.first_look.has_value();
    line = co_await first_line_within_deadline(context.stream.socket(), looked);
  }
  if (!line) co_return;
  Route route = route_for(*line);
  // A plain GET is a page or an asset; only a head that asks for the upgrade
  // goes to the WebSocket link, which still reads it whole.
  bool asset = false;
  if (route == Route::websocket && line->starts_with("GET ")) {
    auto head = co_await peek_request_head(context.stream.socket());
    asset = head && is_asset_request(*head);
  }
  Result<> handled;
  switch (route) {
    case Route::forward:
    case Route::file:
    case Route::upload:
      handled = co_await serve_route(context, route);
      break;
    case Route::websocket:
      if (asset)
        handled = co_await serve_asset(context.stream);
      else if (auto served = co_await serve_frames(context); !served)
        handled = std::unexpected(std::move(served.error().text));
      break;
    case Route::auth_callback:
      handled = co_await finish_sign_in(context);
      break;
    case Route::mcp:
      handled = co_await serve_mcp(context);
      break;
  }
  if (!handled) note_failure(context, handled.error());
  // The WebSocket link ends its connection with its own close handshake, the
  // MCP endpoint after its last answer.
  if ((route != Route::websocket || asset) && route != Route::mcp)
    co_await linger_close(context.stream);
}

}  // namespace nolm::server
