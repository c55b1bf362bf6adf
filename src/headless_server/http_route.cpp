/*
 * Sorts a connection by the text of its first request line. The target is cut out for the MCP
 * check, prefixes of method and path settle the file, upload and auth routes, and whatever matches
 * none goes to the websocket. Targets and queries are views into the caller's line, so that line
 * must outlive them.
 */
#include "headless_server/http_route.h"

#include "base/form.h"

namespace nolm::server {
namespace {

constexpr std::string_view kFilePrefix = "GET /file?";
constexpr std::string_view kUploadPrefix = "POST /upload?";
constexpr std::string_view kAuthPrefix = "GET /auth/callback?";

}  // namespace

std::string_view request_target(std::string_view line) {
  auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find(' '));
}

std::optional<std::string_view> query_of(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  return parse_form(query);
}

bool is_forwarded_request(std::string_view line) {
  if (line.size() <= 9) return false;
  if (!line.starts_with(kFilePrefix) && !line.starts_with(kUploadPrefix)) return false;
  auto query = query_of(request_target(line));
  if (!query) return false;
  for (const auto& [key, value] : parse_query(*query)) {
    if (key == "via") return true;
  }
  return false;
}

bool is_mcp_target(std::string_view target) {
  if (target.starts_with("/mcp")) {
    std::string_view rest = target.substr(4);
    // "/mcp?x" and "/mcp/x" pass, while "/mcpx" leaves "x" and does not.
    return rest.empty() || rest.front() == '?' || rest.front() == '/';
  }
  return target.starts_with("/.well-known/oauth-") || target.starts_with("/oauth/");
}

Route route_for(std::string_view first_line) {
  if (is_mcp_target(request_target(first_line))) return Route::mcp;
  // Tested before the plain prefixes, which a forwarded request also matches: "GET
  // /file?path=a&via=b HTTP/1.1" would otherwise end as a file request.
  if (is_forwarded_request(first_line)) return Route::forward;
  if (first_line.starts_with(kFilePrefix)) return Route::file;
  if (first_line.starts_with(kUploadPrefix)) return Route::upload;
  if (first_line.starts_with(kAuthPrefix)) return Route::auth_callback;
  return Route::websocket;
}

}  // namespace nolm::server
