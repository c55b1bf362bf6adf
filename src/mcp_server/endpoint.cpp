/*
 * Runs the request loop of one connection: read a head, route it, write the answer, then keep or
 * close the stream. serve_mcp_connection owns the loop and the read buffer; serve_mcp_http routes
 * by path and method and hands POST "/mcp" to mcp_exchange. Bodies are left unread until a route
 * decides to read or discard them, and each route reports in its Exchange whether the connection
 * can carry another request. Reading a body moves the head parser away, so whatever is needed from
 * the head has to be copied out first.
 */
#include "mcp_server/endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "json/codec.h"
#include "mcp/auth/access_tokens.h"
#include "mcp/auth/auth.h"
#include "mcp/json_response.h"
#include "mcp_server/answers.h"
#include "mcp_server/oauth.h"
#include "mcp_server/sign_in.h"
#include "mcp_server/token_endpoint.h"

namespace nolm::mcp {
namespace {

namespace http = beast::http;
using Json = nlohmann::json;
using HeadParser = http::request_parser<http::empty_body>;
constexpr std::size_t kHeadLimit = 16384;

// An answer and whether the stream stands at the start of the next request. keep_alive must be
// false when body bytes may be left unread, since the next head read would take them for a
// request.
struct Exchange {
  HttpResponse response;
  bool keep_alive = true;
};

// Returns a copy, which stays valid after the head parser is moved into a body parser. Of a
// repeated field the first one counts.
std::optional<std::string> field_of(const HeadParser& parser, http::field name) {
  const auto& head = parser.get();
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

// Looked up by its text, as field_of takes only names from Beast's own enumeration; the case of
// the name does not matter.
std::optional<std::string> mcp_protocol_version(const HeadParser& parser) {
  const auto& head = parser.get();
  auto it = head.find("mcp-protocol-version");
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

// "Bearer " exactly, then the token unchanged; only visible ASCII or tab.
std::optional<std::string> bearer_token(const std::optional<std::string>& value) {
  if (!value || value->size() < 7 || !value->starts_with("Bearer ")) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7E) && c != '\t') return std::nullopt;
  }
  // Seven is the length of "Bearer ": "Bearer abc" gives "abc".
  return value->substr(7);
}

// The whole body within the limit, or none (too large, broken off, late).
asio::awaitable<std::optional<std::string>> read_request_body(beast::tcp_stream& stream,
                                                              beast::flat_buffer& buffer,
                                                              HeadParser& head,
                                                              const McpServer& server) {
  // A declared length over the limit is refused before any of the body is read. A chunked body
  // declares none and is held by the parser's body_limit below.
  if (auto length = head.content_length(); length && *length > kBodyLimit) co_return std::nullopt;
  stream.expires_after(server.limits.request_time);
  // A client that asked waits for the go-ahead before it sends the body.
  if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [write_ec, written] =
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return std::nullopt;
  }
  // Continues from the parsed head with a body type that stores text. `head` is moved from here
  // on, so a request's body can be read or discarded only once.
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(kBodyLimit);
  auto [ec, n] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  if (ec) co_return std::nullopt;
  co_return std::move(parser.get().body());
}

// Reads and drops a body that is not wanted, so the connection can carry
// the next request; false when it is too large or does not arrive.
asio::awaitable<bool> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   HeadParser& head, const McpServer& server) {
  // A request without a body is complete once its head is parsed, so nothing has to be read.
  if (head.is_done()) co_return true;
  if (auto length = head.content_length(); length && *length > kBodyLimit) co_return false;
  http::request_parser<http::buffer_body> parser(std::move(head));
  parser.body_limit(kBodyLimit);
  char sink[16384];
  stream.expires_after(server.limits.request_time);
  while (!parser.is_done()) {
    // The same array is offered again each round, so a body of any permitted size needs only these
    // 16384 bytes. The parser changes data and size as it fills the array, hence both are set
    // anew.
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Not a failure: the array is full and more of the body follows.
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      stream.expires_never();
      co_return false;
    }
  }
  stream.expires_never();
  co_return true;
}

// Checks the token first, then the protocol version, and only then reads the body, so a caller
// without a live token cannot make the server store one. Refusals before that point discard the
// body to keep the connection usable. The token's read-only flag is taken once here and applies to
// every message of the request.
asio::awaitable<Exchange> mcp_exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       HeadParser& head, const std::string& origin,
                                       const McpServer& server) {
  auto token = bearer_token(field_of(head, http::field::authorization));
  // Empty means refused; otherwise the value tells whether the token is limited to read-only
  // tools.
  std::optional<bool> read_only;
  if (token) read_only = auth::check_access_token(server.auth, *token);
  if (!read_only) {
    Exchange refused{json_response(401, Json{{"error", "invalid_token"}})};
    // Points the client at the metadata document from which it can find out where to sign in.
    refused.response.set_header(
        "www-authenticate",
        "Bearer resource_metadata=\"" + origin + "/.well-known/oauth-protected-resource/mcp\"");
    refused.keep_alive = co_await discard_body(stream, buffer, head, server);
    co_return refused;
  }
  // A client speaking a version this server does not is told so, rather
  // than answered in another version's terms.
  if (auto version = mcp_protocol_version(head); version && !mcp_version_spoken(*version)) {
    Exchange refused{
        json_response(400, jsonrpc_error(nullptr, -32600, "unsupported MCP-Protocol-Version"))};
    refused.keep_alive = co_await discard_body(stream, buffer, head, server);
    co_return refused;
  }
  auto body = co_await read_request_body(stream, buffer, head, server);
  // Part of the body may still be on the wire, so the connection ends with this answer.
  if (!body)
    co_return Exchange{json_response(413, jsonrpc_error(nullptr, -32600, "request too large")),
                       false};
  auto parsed = json::from_str<Json>(*body);
  // The body was read to its end, so the connection may stay open, as after the answers below.
  if (!parsed)
    co_return Exchange{http_response(400, "application/json",
                                     json::dump(jsonrpc_error(nullptr, -32700, "parse error")))};
  // Neither a message nor a batch of them: JSON-RPC's invalid request.
  if (!parsed->is_object() && (!parsed->is_array() || parsed->empty()))
    co_return Exchange{json_response(400, jsonrpc_error(nullptr, -32600, "invalid request"))};
  if (parsed->is_array()) {
    // Messages run one after another and answers keep their order. For [1, {"method": "ping"},
    // {"id": 5, "method": "ping"}] the array holds two: an invalid-request error with a null id
    // for the 1, nothing for the notification, and the result for id 5.
    Json answers = Json::array();
    for (const Json& message : *parsed) {
      // A grant revoked while a batch runs stops the rest of it.
      if (!auth::check_access_token(server.auth, *token)) break;
      if (!message.is_object()) {
        answers.push_back(jsonrpc_error(nullptr, -32600, "invalid request"));
        continue;
      }
      auto answer = co_await handle_mcp_message(message, *read_only, server.tools);
      if (answer) answers.push_back(std::move(*answer));
    }
    // Nothing but notifications, or the token ended before the first answer: accepted, with an
    // empty body instead of an empty array.
    if (answers.empty()) co_return Exchange{http_response(202, "", "")};
    co_return Exchange{http_response(200, "application/json", json::dump(answers))};
  }
  auto answer = co_await handle_mcp_message(*parsed, *read_only, server.tools);
  if (!answer) co_return Exchange{http_response(202, "", "")};
  co_return Exchange{http_response(200, "application/json", json::dump(*answer))};
}

// Computes the address the documents will name, applies the Origin check, then tries the routes in
// turn. Whatever matches no route falls through to the 405 or 404 at the end, with its body
// discarded.
asio::awaitable<Exchange> serve_mcp_http(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         HeadParser& head, const McpServer& server) {
  const auto method = head.get().method();
  std::string_view target(head.get().target().data(), head.get().target().size());
  auto mark = target.find('?');
  // Copied because `target` looks into the head, which a body read moves away.
  // "/oauth/authorize?a=1" splits into path "/oauth/authorize" and query "a=1".
  std::string path(target.substr(0, mark));
  if (path.empty()) path = "/";
  std::string query =
      mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  // Read for each request, so a changed or removed tunnel address takes effect without a restart.
  const auto tunnel = read_tunnel_address(server.tunnel_url);
  boost::system::error_code port_ec;
  // The port the client actually reached; 0 stands in when the socket cannot tell, for instance
  // because it is already closed.
  const auto own = stream.socket().local_endpoint(port_ec);
  const std::string origin =
      configured_base_url(field_of(head, http::field::host), tunnel, port_ec ? 0 : own.port());
  const bool get = method == http::verb::get;
  const bool post = method == http::verb::post;

  // A page's request carries its Origin: only this machine's own pages and
  // the tunnel's may call, so a page whose name was rebound to this machine
  // can neither call tools nor register clients or spend pairing attempts.
  if (path == "/mcp" || path.starts_with("/oauth/")) {
    // A request without an Origin header, as programs other than browsers usually send, goes on to
    // the routes.
    if (auto page = field_of(head, http::field::origin); page && !origin_allowed(*page, tunnel)) {
      Exchange refused{
          path == "/mcp" ? json_response(403, jsonrpc_error(nullptr, -32600, "origin not allowed"))
                         : oauth_error("invalid_request", "origin not allowed", 403)};
      refused.keep_alive = co_await discard_body(stream, buffer, head, server);
      co_return refused;
    }
  }

  if (post && path == "/mcp") co_return co_await mcp_exchange(stream, buffer, head, origin, server);

  std::optional<HttpResponse> answer;
  if (get && (path == "/.well-known/oauth-protected-resource" ||
              path == "/.well-known/oauth-protected-resource/mcp"))
    answer = json_response(200, protected_resource_metadata(origin));
  else if (get && (path == "/.well-known/oauth-authorization-server" ||
                   path == "/.well-known/oauth-authorization-server/mcp"))
    answer = json_response(200, authorization_server_metadata(origin));
  else if (get && path == "/oauth/authorize")
    answer = co_await authorize_page(server.auth, std::move(query));
  // The GET routes have no use for a body, but one that was sent must be taken off the stream
  // before the next head.
  if (answer) {
    bool kept = co_await discard_body(stream, buffer, head, server);
    co_return Exchange{std::move(*answer), kept};
  }

  if (post && (path == "/oauth/authorize" || path == "/oauth/register" || path == "/oauth/token")) {
    auto body = co_await read_request_body(stream, buffer, head, server);
    if (!body) co_return Exchange{json_response(413, Json{{"error", "invalid_request"}}), false};
    Exchange handled;
    if (path == "/oauth/authorize")
      handled.response = co_await authorize_submit(server.auth, std::move(*body));
    else if (path == "/oauth/register")
      handled.response = co_await register_client(server.auth, std::move(*body));
    else
      handled.response = co_await token_endpoint(server.auth, std::move(*body), server.sink);
    co_return handled;
  }

  Exchange other;
  // 405 tells a client that the path exists but offers no event stream by GET and no session to
  // DELETE. Other methods on "/mcp" get the 404.
  if (path == "/mcp" && (get || method == http::verb::delete_)) {
    other.response = http_response(405, "", "");
    other.response.set_header("allow", "POST");
  } else {
    other.response = http_response(404, "", "");
  }
  other.keep_alive = co_await discard_body(stream, buffer, head, server);
  co_return other;
}

asio::awaitable<Result<>> write_answer(beast::tcp_stream& stream, const HttpResponse& answer,
                                       bool keep_alive, const McpServer& server) {
  http::response<http::string_body> out;
  out.result(answer.status);
  // 11 means HTTP/1.1. It is set before keep_alive, which chooses the Connection header by the
  // version.
  out.version(11);
  for (const auto& [name, value] : answer.headers) out.insert(name, value);
  out.body() = answer.body;
  out.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  out.prepare_payload();
  stream.expires_after(server.limits.request_time);
  auto [ec, n] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  if (ec) co_return std::unexpected(ec.message());
  co_return Result<>{};
}

void close_stream(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  // Errors are dropped: the peer may have gone already, and the socket is closed either way.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace

asio::awaitable<Result<>> serve_mcp_connection(beast::tcp_stream& stream, const McpServer& server) {
  const auto began = std::chrono::steady_clock::now();
  // Lives as long as the connection, because a read can bring in the start of the next request,
  // which the next round must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message and may be moved from while serving it, so each round needs a
    // new one.
    HeadParser head;
    head.header_limit(kHeadLimit);
    // The body's limit is checked once the bearer check has passed.
    head.body_limit(boost::none);
    // Taken before the read so that a failure can be told apart below as a timeout by the time it
    // took.
    const auto read_began = std::chrono::steady_clock::now();
    stream.expires_after(server.limits.request_time);
    auto [ec, n] =
        co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
    stream.expires_never();
    // Needs that not one byte of a new request came. An idle timeout therefore ends as a success
    // here, while a head half sent when the time runs out goes on to the timeout error.
    if (ec == http::error::end_of_stream || (ec && !head.got_some() && buffer.size() == 0)) {
      // The client closed, or left the connection idle.
      close_stream(stream);
      co_return Result<>{};
    }
    // The stream's timer ends the read as a timeout, a cancellation or a
    // message cut short, whichever the read was in when it fired.
    if (ec && std::chrono::steady_clock::now() - read_began >= server.limits.request_time) {
      close_stream(stream);
      co_return std::unexpected(std::string("mcp connection timed out"));
    }
    if (ec) {
      // A head that does not parse (smuggling framing among them): refused,
      // and the connection's bytes can no longer be trusted.
      co_await write_answer(stream, http_response(400, "", ""), false, server);
      close_stream(stream);
      co_return std::unexpected(ec.message());
    }
    // Asked before serving, which may move the head away.
    bool client_keeps = head.get().keep_alive();
    Exchange exchange = co_await serve_mcp_http(stream, buffer, head, server);
    // Age is looked at only between requests, so a running one is not cut off. With the default
    // 120 seconds, a request finished at 130 is still answered, with the connection marked to
    // close.
    bool old = std::chrono::steady_clock::now() - began >= server.limits.connection_age;
    bool keep = exchange.keep_alive && client_keeps && !old;
    auto written = co_await write_answer(stream, exchange.response, keep, server);
    if (!written) {
      close_stream(stream);
      co_return std::unexpected(written.error());
    }
    if (!keep) {
      close_stream(stream);
      co_return Result<>{};
    }
  }
}

}  // namespace nolm::mcp
