#pragma once
// Small answers of the Claude Code harness that other areas use: the split
// of a Base64 data URL and the result of the MCP "initialize" request.

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace nolm::claude_code {

struct DataUrl {
  std::string_view media_type;  // may be empty, keeps its parameters
  std::string_view payload;     // Base64 text as given
};
// "data:<media type>;base64,<payload>", else none.
std::optional<DataUrl> parse_data_url(std::string_view text);

// The versions spoken, newest first; any other request gets the newest.
nlohmann::json mcp_initialize_result(const nlohmann::json& params);

}  // namespace nolm::claude_code
