#pragma once
// Small answers of the Claude Code harness that other areas use: the split
// of a Base64 data URL, the result of the MCP "initialize" request and the
// HTTP response of an HTML page.

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mcp/http_response.h"

namespace nolm::claude_code {

struct DataUrl {
  std::string_view media_type;  // may be empty, keeps its parameters
  std::string_view payload;     // Base64 text as given
};
// "data:<media type>;base64,<payload>", else none.
std::optional<DataUrl> parse_data_url(std::string_view text);

// The versions spoken, newest first; any other request gets the newest.
nlohmann::json mcp_initialize_result(const nlohmann::json& params);

// Whether `version` is one of the versions spoken.
bool mcp_version_spoken(std::string_view version);

// The page as "text/html; charset=utf-8", not cached, never framed, with no
// script and nothing loaded but its inline style.
mcp::HttpResponse html_response(uint16_t status, std::string_view body);

}  // namespace nolm::claude_code
