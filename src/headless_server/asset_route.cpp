/*
 * Answers a plain browser GET with one entry of an asset table, or with a 404, as a complete HTTP
 * reply built in one string. The head is first peeked and judged, which leaves its bytes in the
 * socket, so the WebSocket link can still read the same request; serve_asset then reads the head
 * for real, builds the reply and writes it. HTML pages also pass through with_site and with_hosts
 * and carry a Content-Security-Policy, whose text comes from one builder shared with the desktop
 * page.
 */
#include "headless_server/asset_route.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/capture/capture_event.h"
#include "attachments/media.h"
#include "headless_server/http_reply.h"
#include "headless_server/request_head.h"
#include "headless_server/site.h"
#include "runtime/runtime.h"

namespace nolm::server {
namespace {

// The first look has no pause before it, so a head that trickles in gets 299 pauses of 10 ms, just
// under 3 seconds.
constexpr int kPeekAttempts = 300;
constexpr auto kPeekPause = std::chrono::milliseconds(10);
constexpr std::string_view kNoReferrer = "Referrer-Policy: no-referrer\r\n";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The header line after the status line.
std::string with_header(std::string reply, std::string_view header) {
  // The reply must contain a CRLF: npos + 2 would wrap to 1 and split the status line. The header
  // brings its own CRLF, as kNoReferrer does.
  auto end = reply.find("\r\n");
  reply.insert(end + 2, header);
  return reply;
}

}  // namespace

bool is_asset_request(std::string_view head) {
  if (!head.starts_with("GET ")) return false;
  std::size_t at = head.find("\r\n");
  // Here `at` is the CRLF that ends the previous line, so the next one starts two bytes on; a line
  // of length zero is the end of the head.
  while (at != std::string_view::npos) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    // Moved on before the `continue`s below, or a line without a colon would be looked at forever.
    at = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lowered(trimmed(line.substr(0, colon))) != "upgrade") continue;
    // A list of protocols ("websocket", "h2c, websocket"): any that names it.
    std::string value = lowered(line.substr(colon + 1));
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = trimmed(rest.substr(0, comma));
      // The form with a version, such as "websocket/13", counts too. For "h2c, websocket" the
      // first item passes and the second returns false.
      if (item == "websocket" || item.starts_with("websocket/")) return false;
      // Without the npos case, npos + 1 would wrap to 0 and the last item would be read again
      // without end.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return true;
}

std::string asset_path(std::string_view target) {
  // With no '?' find gives npos and substr keeps the whole target. "/?a=1" becomes "/" and then
  // "/index.html"; "/app.js?v=2" becomes "/app.js".
  std::string_view path = target.substr(0, target.find('?'));
  path = path.substr(0, path.find('#'));
  if (path == "/") return "/index.html";
  return std::string(path);
}

std::string asset_type_for(std::string_view path) {
  std::string ext = attachments::lower_extension(std::string(path));
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "wav") return "audio/wav";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return attachments::mime_type_for(std::string(path));
}

namespace {

// Account pictures come from the sign-in providers' image hosts, commit
// authors' from GitHub's avatars and Gravatar.
std::string picture_origins() {
  const OutsideHosts hosts = outside_hosts();
  return " " + hosts.github_avatars + " https://lh3.googleusercontent.com " + hosts.gravatar;
}

// The analytics service the page's own client sends the person's
// properties to, while a service is named and analytics are not switched
// off for the process; an address that is not an origin adds nothing.
std::string analytics_origin() {
  if (analytics::analytics_locked()) return "";
  auto target = analytics::analytics_target();
  if (!target) return "";
  auto origin = site_origin_of(target->host);
  // The leading space separates it from the source before it in connect-src.
  return origin ? " " + *origin : "";
}

// The website gives the changelog (connect), its pictures and videos.
std::string policy(const web_assets::AssetTable& table, std::string_view page,
                   std::string_view connect, std::string_view local_media) {
  std::string scripts = "'self'";
  // Hashes are appended as they stand, so script_hashes has to give them in CSP source form,
  // quotes included.
  for (std::string_view hash : script_hashes(table, page)) scripts.append(" ").append(hash);
  const std::string site = site_origin();
  std::string media = "'self' data: blob:";
  // Appended without a separator: a non-empty local_media must start with a space.
  media += local_media;
  media += " " + site;
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'self'; font-src 'self' data:; img-src " + media + picture_origins() +
         "; media-src " + media + "; connect-src " + std::string(connect) + " " + site +
         analytics_origin() +
         "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace

std::string content_security_policy(const web_assets::AssetTable& table, std::string_view page,
                                    std::uint16_t port) {
  return policy(table, page,
                "'self' ws://127.0.0.1:" + std::to_string(port) +
                    " ws://localhost:" + std::to_string(port),
                "") +
         "; frame-ancestors 'none'";
}

std::string desktop_content_security_policy(const web_assets::AssetTable& table,
                                            std::string_view page) {
  // A policy in a <meta> element cannot name frame-ancestors; the window has
  // no frame to be put in.
  return policy(table, page, "'self'", " nolm-asset: nolmserver:");
}

std::string asset_reply(const web_assets::AssetTable* table, std::string_view target,
                        std::uint16_t port) {
  const std::string path = asset_path(target);
  std::optional<std::string> bytes;
  if (table) bytes = web_assets::get_asset(*table, path);
  if (!bytes) return with_header(error_reply("404 Not Found"), kNoReferrer);
  const std::string type = asset_type_for(path);
  // Done before Content-Length is computed, since the replacements can change the size.
  if (type.starts_with("text/html"))
    *bytes = with_hosts(with_site(*bytes, site_origin()), outside_hosts());
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(bytes->size()) + "\r\n";
  reply.append(kNoReferrer);
  reply.append(kNoSniff);
  if (type.starts_with("text/html")) {
    // Bytes were found, so `table` is not null here. The policy gets the resolved path, so "/"
    // uses the hashes of "/index.html".
    reply.append("Content-Security-Policy: " + content_security_policy(*table, path, port) +
                 "\r\n");
  }
  reply.append("Connection: close\r\n\r\n");
  reply.append(*bytes);
  return reply;
}

asio::awaitable<std::optional<std::string>> peek_request_head(asio::ip::tcp::socket& socket) {
  std::string seen(kHeadAllowance, '\0');
  for (int attempt = 0; attempt < kPeekAttempts; ++attempt) {
    // Peeked bytes stay queued, so the next receive would return at once with the same ones; the
    // pause keeps this from spinning.
    if (attempt > 0) co_await runtime::sleep_for(kPeekPause);
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(seen), asio::ip::tcp::socket::message_peek,
                                      asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    std::string_view bytes(seen.data(), n);
    if (auto end = bytes.find("\r\n\r\n"); end != std::string_view::npos)
      co_return std::string(bytes.substr(0, end + 4));
    // Checked after the search, so a head that exactly fills the allowance is still accepted.
    if (n >= kHeadAllowance) co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<>> serve_asset(beast::tcp_stream& stream) {
  // This read consumes the head that the peek left in place; a failure goes back to the caller
  // before any reply is written.
  auto head_or = co_await read_request_head(stream);
  auto head = CO_TRY(std::move(head_or));
  boost::system::error_code ec;
  auto local = stream.socket().local_endpoint(ec);
  const uint16_t port = ec ? 0 : local.port();
  auto reply = asset_reply(web_assets::installed_asset_table(), head.path, port);
  co_return co_await write_reply(stream, std::move(reply));
}

}  // namespace nolm::server
