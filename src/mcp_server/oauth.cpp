/*
 * Holds the address rules of the OAuth side and the registration of clients. The base address
 * built from the Host header, the tunnel file or the local port goes into the two metadata
 * documents, and the Origin and redirect checks decide which pages and return addresses are
 * accepted. register_client ties this together: it checks the redirect addresses, applies a rate
 * limit, then prunes and extends the stored client list under the store's lock. The text checks
 * return views into their arguments where they can, so the caller's string must stay alive.
 */
#include "mcp_server/oauth.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "base/ascii_text.h"
#include "base/time.h"
#include "mcp/auth/assistant_store.h"
#include "mcp/auth/tokens.h"
#include "mcp/json_response.h"

namespace nolm::mcp {
namespace {

using Json = nlohmann::json;

// Compared as exact lower-case text, without resolving names; the IPv6 form carries its brackets,
// as in a URL.
constexpr std::string_view kLoopbackNames[] = {"localhost", "127.0.0.1", "[::1]"};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The registration request: other keys are ignored, a key given twice
// makes it unreadable.
struct Ask {
  std::vector<std::string> redirect_uris;
  std::optional<std::string> client_name;
};
NOLM_JSON_RECORD(Ask, "Ask", field("redirect_uris", &Ask::redirect_uris, kDefault),
                 field("client_name", &Ask::client_name))

// The first `count` Unicode scalar values of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // Counts lead bytes and takes their continuation bytes (10xxxxxx) along, so a character is not
  // cut in half. "né" is three bytes: a count of 1 gives one byte, 2 gives all three.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Without control characters (C0, DEL, C1) and the line and paragraph
// separators: a name is shown in terminals and lists, where such characters
// could retitle or clear the screen or hide a line.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Drops only the control byte itself: an escape sequence such as ESC "[2J" leaves "[2J" behind
    // as plain text.
    if (byte < 0x20 || byte == 0x7F) continue;
    // C1 controls are two bytes in UTF-8, C2 80 to C2 9F. Both must go, as a lone second byte
    // would leave broken text; other characters starting with C2 are kept.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    // E2 80 A8 and E2 80 A9 are the line and paragraph separators, U+2028 and U+2029.
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Old clients go first: a day without a grant, then beyond the cap the
// oldest of those without one.
void prune_clients(auth::Book& book, auth::Utc now, const auth::Limits& limits) {
  std::set<std::string> granted;
  // A client with any grant is kept by both passes below, whatever its age.
  for (const auto& grant : book.grants) granted.insert(grant.client_id);
  const auth::Utc cutoff = now - limits.unused_client_life;
  std::erase_if(book.clients, [&](const auth::Client& client) {
    if (granted.contains(client.id)) return false;
    auto created = parse_rfc3339(client.created);
    // A creation time that cannot be read counts as expired.
    return !created || *created <= cutoff;
  });
  std::size_t unused = 0;
  for (const auto& client : book.clients)
    if (!granted.contains(client.id)) ++unused;
  if (unused < limits.unused_clients) return;
  // Leaves one place under the cap for the client about to be added. With a cap of 5 and 7 unused
  // clients, 7 - 4 = 3 go, 4 stay, and the new one makes 5.
  std::size_t to_remove = unused - (limits.unused_clients - 1);
  // New clients are appended, so the oldest stand in front and are removed first. The counter is
  // captured by reference, so it stays shared if the algorithm copies the predicate.
  std::erase_if(book.clients, [&](const auth::Client& client) {
    if (to_remove == 0 || granted.contains(client.id)) return false;
    --to_remove;
    return true;
  });
}

}  // namespace

std::string server_base_url(const std::optional<std::string>& host) {
  if (!host || !visible_ascii(*host)) return "http://127.0.0.1";
  std::string_view text = *host;
  for (std::string_view name : kLoopbackNames) {
    // The index is in range: a text that starts with the name but does not equal it is longer.
    if (text == name || (text.starts_with(name) && text[name.size()] == ':'))
      return "http://" + *host;
  }
  return "https://" + *host;
}

namespace {

bool loopback_host(std::string_view host) {
  for (std::string_view name : kLoopbackNames) {
    if (!host.starts_with(name)) continue;
    std::string_view port = host.substr(name.size());
    if (port.empty()) return true;
    if (port.size() > 1 && port.front() == ':' && std::ranges::all_of(port.substr(1), is_digit))
      return true;
  }
  return false;
}

}  // namespace

// Repeats the Host header only when it names this machine. Any other host yields the tunnel's
// address or, without one, the loopback address with the given port, so a caller cannot put a host
// of its own choosing into the documents.
std::string configured_base_url(const std::optional<std::string>& host,
                                const std::optional<std::string>& tunnel, std::uint16_t port) {
  if (host && loopback_host(*host)) return "http://" + *host;
  if (tunnel) return *tunnel;
  return "http://127.0.0.1:" + std::to_string(port);
}

std::optional<std::string> read_tunnel_address(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  // Slashes at the end are cut because the metadata appends paths such as "/oauth/token" to this
  // address. The view looks into `text`, hence the copy on return.
  std::string_view address = without_trailing_slashes(trim_ascii_space(text));
  if (!visible_ascii(address) || !uri_authority(address) ||
      !(address.starts_with("https://") || address.starts_with("http://")))
    return std::nullopt;
  return std::string(address);
}

// Accepts loopback pages on any port with http or https, and the tunnel's own origin. The "null"
// that browsers send for opaque origins has no "://" and is refused.
bool origin_allowed(std::string_view origin, const std::optional<std::string>& tunnel) {
  if (!visible_ascii(origin)) return false;
  origin = without_trailing_slashes(origin);
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host;
  // An IPv6 host contains colons itself, so it ends at the bracket instead of the first colon:
  // "[::1]:8080" gives "[::1]".
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  if (!tunnel) return false;
  auto authority = uri_authority(*tunnel);
  if (!authority) return false;
  const std::string own = tunnel->substr(0, tunnel->find("://")) + "://" + std::string(*authority);
  return origin == own;
}

std::optional<std::string_view> uri_authority(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = uri.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Accepts http only for loopback, https for any host, and an app's private scheme such as
// "com.example.app:/done".
bool redirect_uri_acceptable(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // User information would let "http://127.0.0.1:1@elsewhere/" pass for a
  // loopback address while a browser opens the host after the "@".
  if (auto authority = uri_authority(uri);
      authority && authority->find('@') != std::string_view::npos)
    return false;
  std::string scheme;
  // Lowered first, so that "JavaScript:" meets the list below just as "javascript:" does.
  for (char c : uri.substr(0, colon)) scheme += lower_ascii(c);
  if (scheme == "http") return loopback_key(uri).has_value();
  if (scheme == "https") return uri.substr(colon + 1, 2) == "//";
  if (scheme == "data" || scheme == "file" || scheme == "blob" || scheme == "javascript" ||
      scheme == "vbscript")
    return false;
  // The scheme has at least one character here, as a colon at position 0 was refused above.
  if (!is_letter(scheme.front())) return false;
  for (char c : scheme)
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::optional<std::string> loopback_key(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (std::string_view name : kLoopbackNames) {
    if (!authority.starts_with(name)) continue;
    std::string_view port = authority.substr(name.size());
    if (!port.empty()) {
      if (port.front() != ':') continue;
      port.remove_prefix(1);
      if (port.empty()) continue;
      bool digits = true;
      for (char c : port) digits = digits && is_digit(c);
      if (!digits) continue;
    }
    return std::string(kScheme) + std::string(name) + std::string(path);
  }
  return std::nullopt;
}

HttpResponse oauth_error(std::string_view code, std::string_view description, uint16_t status) {
  return json_response(status, Json{{"error", code}, {"error_description", description}});
}

// `base` must have no slash at the end. A braced list becomes a JSON array even with one string in
// it, which these list-valued fields need.
Json authorization_server_metadata(std::string_view base) {
  std::string b(base);
  return Json{{"authorization_endpoint", b + "/oauth/authorize"},
              {"code_challenge_methods_supported", {"S256"}},
              {"grant_types_supported", {"authorization_code", "refresh_token"}},
              {"issuer", b},
              {"registration_endpoint", b + "/oauth/register"},
              {"response_types_supported", {"code"}},
              {"token_endpoint", b + "/oauth/token"},
              {"token_endpoint_auth_methods_supported", {"none"}}};
}

Json protected_resource_metadata(std::string_view base) {
  std::string b(base);
  return Json{{"authorization_servers", {b}},
              {"bearer_methods_supported", {"header"}},
              {"resource", b + "/mcp"},
              {"resource_name", "Nolm"}};
}

asio::awaitable<HttpResponse> register_client(auth::Auth& auth, std::string body) {
  auto ask = json::from_str<Ask>(body);
  if (!ask) co_return oauth_error("invalid_client_metadata", "not a registration");
  const auto& uris = ask->redirect_uris;
  // One to ten addresses of at most 2048 bytes each; the loop stops at the first that fails. This
  // precedes the rate limit, so a malformed request uses up no registration.
  bool uris_ok = !uris.empty() && uris.size() <= 10;
  for (std::size_t i = 0; uris_ok && i < uris.size(); ++i)
    uris_ok = uris[i].size() <= 2048 && redirect_uri_acceptable(uris[i]);
  if (!uris_ok) co_return json_response(400, Json{{"error", "invalid_redirect_uri"}});

  const auth::Monotonic now = auth.mono_now();
  const auto window = auth.limits().registration_window;
  const std::size_t allowed = auth.limits().registrations_per_window;
  bool admitted = auth.with_tables([&](auth::AuthTables& tables) {
    auto& times = tables.registration_times;
    // Until the clock has run for a whole window, no entry can be older than one.
    if (now.time_since_epoch() >= window) {
      while (!times.empty() && times.front() <= now - window) times.pop_front();
    }
    // A refused attempt is not recorded, so repeated tries do not prolong the wait.
    if (times.size() >= allowed) return false;
    times.push_back(now);
    return true;
  });
  if (!admitted)
    co_return oauth_error("temporarily_unavailable",
                          "too many registrations; try again in a minute", 429);

  const auth::Utc utc = auth.utc_now();
  auth::Client client;
  client.id = auth::random_token_text("nolm-client-");
  // Controls are removed before the cut, so the 80 counts only characters that stay.
  if (ask->client_name) client.name = first_characters(without_controls(*ask->client_name), 80);
  client.redirect_uris = uris;
  client.created = auth::store_time(utc);
  {
    // Held from load to save. Otherwise two registrations at once could load the same book, and
    // the later save would lose the other's client.
    auto guard = co_await auth.store_lock().lock();
    auto book = co_await auth::load_assistant_store(auth);
    if (!book) co_return oauth_error("server_error", book.error(), 500);
    // Before the append, so the new client, which has no grant yet, cannot be pruned itself.
    prune_clients(*book, utc, auth.limits());
    book->clients.push_back(client);
    auto saved = co_await auth::save_assistant_store(auth, *book);
    // The client learns its id only after the save has succeeded.
    if (!saved) co_return oauth_error("server_error", saved.error(), 500);
  }
  auto issued_at = std::chrono::duration_cast<std::chrono::seconds>(utc.time_since_epoch()).count();
  Json name = client.name ? Json(*client.name) : Json(nullptr);
  co_return json_response(201, Json{{"client_id", client.id},
                                    {"client_id_issued_at", issued_at},
                                    {"client_name", name},
                                    {"grant_types", {"authorization_code", "refresh_token"}},
                                    {"redirect_uris", client.redirect_uris},
                                    {"response_types", {"code"}},
                                    {"token_endpoint_auth_method", "none"}});
}

}  // namespace nolm::mcp
