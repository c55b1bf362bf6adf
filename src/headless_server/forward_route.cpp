/*
 * Relays a file or upload request to another machine's server and streams its answer back to the
 * client. The request's own query gives the token checked here and the machine to ask; the
 * remaining pairs go into the new target. The connection is plain or TLS by the machine's address,
 * and both kinds run through the same template. Bodies pass in pieces of at most 64 KiB in either
 * direction, so memory use does not grow with the file. Once the answer's head is passed on, a
 * failure can only end the connection, since no second status can follow.
 */
#include "headless_server/forward_route.h"

#include <array>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "headless_server/http_reply.h"
#include "headless_server/http_route.h"
#include "headless_server/relay.h"
#include "headless_server/upload_route.h"
#include "machines/machine_dial.h"
#include "machines/machines.h"
#include "machines/server_names.h"

namespace nolm::server {

namespace {

namespace http = beast::http;
using boost::system::error_code;

// The wait for a single read of a body, set anew before each one, so a long transfer may go on as
// long as bytes keep coming.
constexpr auto kChunkWait = std::chrono::seconds(45);
constexpr std::size_t kChunk = 65536;

// Form encoding of a query key or value: "a b/é" in UTF-8 becomes "a+b%2F%C3%A9". The loop
// variable is unsigned because a byte from 128 up would otherwise be negative and index outside
// the hex digits.
void encode_into(std::string& out, std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// True for printable ASCII and tabs, and for an empty value. One control character or one byte
// above 126 makes the whole value unfit for a header line.
bool visible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The upload body, passed on as it comes: what came with the head, then the
// connection, a chunk at a time, until `length` bytes went on. An error
// text when the client stopped or a side failed.
template <class Upstream>
asio::awaitable<Result<>> pass_body(beast::tcp_stream& client, Upstream& upstream,
                                    std::string buffered, std::uint64_t length) {
  // Bytes past the announced length are dropped, since the request sent upstream promised exactly
  // `length`.
  if (buffered.size() > length) buffered.resize(length);
  std::uint64_t sent = buffered.size();
  if (!buffered.empty()) {
    auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(buffered),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
  }
  std::vector<char> chunk(kChunk);
  while (sent < length) {
    // Never asks for more than is left: with 200000 bytes announced and 190000 sent, the read is
    // for at most 10000, although the chunk holds 65536.
    std::size_t want = std::min<std::uint64_t>(chunk.size(), length - sent);
    client.expires_after(kChunkWait);
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk.data(), want),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == beast::error::timeout)
      co_return std::unexpected("the upload ended at " + std::to_string(sent) + " of " +
                                std::to_string(length) + " bytes");
    if (ec) co_return std::unexpected(ec.message());
    auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(chunk.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected(wec.message());
    sent += n;
  }
  // Lifts the deadline of the last read; it would otherwise still run and cut off the writing of
  // the answer to this client.
  client.expires_never();
  co_return Result<>{};
}

// The request sent on `upstream` once it is connected (and, over TLS,
// the machine's certificate checked), the answer passed back a chunk at a
// time.
template <class Upstream>
asio::awaitable<Result<>> forward_over(beast::tcp_stream& stream, Upstream& upstream,
                                       const PlainAddress& parts,
                                       const http::request<http::empty_body>& request,
                                       std::chrono::seconds limit,
                                       std::optional<std::uint64_t> upload, std::string buffered) {
  auto executor = stream.get_executor();
  auto& lowest = beast::get_lowest_layer(upstream);
  // One deadline for everything up to the answer's head: connecting, the TLS handshake, the
  // request and an upload's body. This is why the caller makes `limit` grow with the upload.
  lowest.expires_after(limit);
  tcp::resolver resolver(executor);
  auto [rec, found] =
      co_await resolver.async_resolve(parts.host, parts.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));
  auto [cec, endpoint] = co_await lowest.async_connect(found, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));
  if constexpr (std::is_same_v<Upstream, machines::TlsStream>) {
    // A certificate that is not for the machine's host is refused as any
    // other failure to reach it.
    auto tec = co_await machines::tls_handshake(upstream, parts.host);
    if (tec) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));
  }
  auto [wec, wn] =
      co_await http::async_write(upstream, request, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));
  // The body follows only after the request head is written. If it breaks off midway, the error is
  // returned without a reply to the client.
  if (upload) {
    auto passed = co_await pass_body(stream, upstream, std::move(buffered), *upload);
    if (!passed) co_return passed;
  }
  // Room for a whole chunk: the parser reads only as much as the buffer has
  // room for, which after the head would be a few hundred bytes a read.
  beast::flat_buffer buffer;
  buffer.reserve(kChunk);
  http::response_parser<http::buffer_body> parser;
  // Beast limits response bodies by default, which would stop the relay of a large file.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(upstream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
  if (hec) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));

  std::vector<ReplyHeader> headers;
  for (const auto& field : parser.get()) {
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  // From here the client has its status line, so the failures below return an error text instead
  // of writing a 502.
  auto head_sent = co_await write_reply(stream, relayed_head(parser.get().result_int(), headers));
  if (!head_sent) co_return head_sent;

  std::vector<char> chunk(kChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // Replaces the overall deadline with one for each read, so the length of a download is not
    // bounded by `limit`.
    lowest.expires_after(kChunkWait);
    auto [ec, n] = co_await http::async_read_some(upstream, buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
    // Beast reports a filled body buffer this way. The loop hands it the chunk afresh on the next
    // turn, so it is no failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout)
      co_return std::unexpected(std::string("the machine stopped sending"));
    if (ec) co_return std::unexpected(ec.message());
    // The parser leaves in `size` the room it did not use: 65536 offered and 60000 left means 5536
    // bytes to pass on. A read may also bring only framing and no body bytes, hence the check for
    // zero.
    std::size_t got = chunk.size() - parser.get().body().size;
    if (got == 0) continue;
    auto [sec, sn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got),
                                                asio::as_tuple(asio::use_awaitable));
    if (sec) co_return std::unexpected(sec.message());
  }
  co_return Result<>{};
}

}  // namespace

// Takes `token` and `via` out, so neither reaches the other machine's query, and writes the other
// pairs form-encoded in their order. The pairs token=t, via=m and path="/a b" leave the query
// "path=%2Fa+b". A bearer token from the header wins over the query's; of several `via` the last
// one counts.
ForwardQuery forward_query(std::string_view query, const HeadFields& fields) {
  ForwardQuery out;
  out.token = fields.bearer_token.value_or("");
  for (auto& [key, value] : parse_query(query)) {
    if (key == "token") {
      if (out.token.empty()) out.token = std::move(value);
    } else if (key == "via") {
      out.machine = std::move(value);
    } else {
      if (!out.query.empty()) out.query += '&';
      encode_into(out.query, key);
      out.query += '=';
      encode_into(out.query, value);
    }
  }
  return out;
}

// Builds the client's head from the machine's status and four of its headers, the first fit value
// of each name. Transfer-Encoding is left out because the parser has already removed any chunk
// framing; without a length, the closing connection marks the body's end. A code without a
// standard reason keeps its number and gets an empty reason.
std::string relayed_head(unsigned code, const std::vector<ReplyHeader>& headers) {
  std::string reason;
  auto status = http::int_to_status(code);
  // 444, 499 and 599 are some servers' own, not standard codes.
  if (status != http::status::unknown && code != 444 && code != 499 && code != 599)
    reason = std::string(http::obsolete_reason(status));
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const char* name : {"content-type", "content-length", "content-range", "accept-ranges"}) {
    for (const auto& header : headers) {
      if (beast::iequals(header.name, name) && visible(header.value)) {
        out.append(name).append(": ").append(header.value).append("\r\n");
        break;
      }
    }
  }
  return out + kServedFileGuards + "Connection: close\r\n\r\n";
}

// 45 seconds plus one for each full 64 KiB: no upload gives 45, and 64 MiB gives 45 + 1024 = 1069
// seconds.
std::chrono::seconds forward_limit(std::uint64_t upload_bytes) {
  return std::chrono::seconds(45 + upload_bytes / 65536);
}

asio::awaitable<Result<>> forward_file_request(beast::tcp_stream& stream, RequestHead head,
                                               std::string_view serve_token) {
  std::string_view full = head.path;
  auto mark = full.find('?');
  std::string path(full.substr(0, mark));
  auto forwarded = forward_query(mark == std::string_view::npos ? "" : full.substr(mark + 1), head);
  // Checked before the machine is looked up, so a request with a wrong token causes no lookup and
  // no outgoing connection.
  if (!token_matches(forwarded.token, serve_token))
    co_return co_await write_reply(stream, error_reply("401 Unauthorized"));
  auto machine = co_await machines::machine_endpoint(forwarded.machine);
  if (!machine) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));

  auto parts = split_ws_address(machine->address);
  if (!parts) co_return co_await write_reply(stream, error_reply("502 Bad Gateway"));
  // The address may carry a path of its own, which goes before the route without a doubled slash:
  // "/proxy/" and "/file" give "/proxy/file", while a bare "/" adds nothing.
  std::string prefix = parts->target == "/" ? "" : parts->target;
  if (prefix.ends_with('/')) prefix.pop_back();
  std::string target = prefix + path + "?" + forwarded.query;

  auto limit = forward_limit(0);
  // The head only: an upload's body follows it as it comes from the client.
  http::request<http::empty_body> request;
  std::optional<std::uint64_t> upload;
  if (path == "/upload") {
    upload = head.content_length;
    // An upload needs its length in advance, because pass_body counts up to it and the outgoing
    // head announces it. A missing length is therefore answered like one over the limit.
    if (!upload || *upload > kUploadLimit)
      co_return co_await write_reply(stream, error_reply("413 Content Too Large"));
    limit = forward_limit(*upload);
    request.method(http::verb::post);
    request.content_length(*upload);
  } else {
    request.method(http::verb::get);
  }
  request.version(11);
  request.target(target);
  request.set(http::field::host, parts->host + ":" + parts->port);
  // The machine gets its own token here; the client's was only for this server.
  request.set(http::field::authorization, "Bearer " + machine->token);
  if (head.range) request.set(http::field::range, *head.range);

  auto executor = stream.get_executor();
  // The upstream stream lives in this coroutine's frame, so each branch must await forward_over to
  // its end rather than hand back the unfinished operation.
  if (parts->tls) {
    machines::TlsStream upstream(beast::tcp_stream(executor), machines::machine_tls_context());
    co_return co_await forward_over(stream, upstream, *parts, request, limit, upload,
                                    std::move(head.buffered));
  }
  beast::tcp_stream upstream(executor);
  co_return co_await forward_over(stream, upstream, *parts, request, limit, upload,
                                  std::move(head.buffered));
}

}  // namespace nolm::server
