#pragma once
// Which handler takes a loopback connection, decided from its first request
// line alone, and the query reading that the HTTP routes share.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolm::server {

enum class Route {
  forward,        // "GET /file?" or "POST /upload?" with a "via" key
  file,           // "GET /file?"
  upload,         // "POST /upload?"
  auth_callback,  // "GET /auth/callback?", or the bare "GET /auth/callback"
  mcp,            // "/mcp" (alone, or before "?" or "/"), "/.well-known/oauth-…", "/oauth/…"
  websocket,      // anything else
};

Route route_for(std::string_view first_line);

// A request target of the MCP server and its authorisation endpoints.
bool is_mcp_target(std::string_view target);

// A file or upload request whose query holds a "via" key (any value).
bool is_forwarded_request(std::string_view line);

// The text between the first and the second space of a request line (to the
// end when there is no second space); empty without a space.
std::string_view request_target(std::string_view line);

// Everything after the first "?", or none.
std::optional<std::string_view> query_of(std::string_view target);

// application/x-www-form-urlencoded pairs in order: "+" is a space, "%XX" a
// byte (a malformed escape stays as written), a pair without "=" has an
// empty value, empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace nolm::server
