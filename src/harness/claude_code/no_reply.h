#pragma once
// The in-process MCP server "nolm" that a bot's Claude Code reaches through
// mcp_message control requests: the no_reply_needed and react tools, whose
// results close the turn with no further text.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace nolm::claude_code {

inline constexpr std::string_view kNolmMcpVersion = "0.38.1";

// {"mcpServers":{"nolm":{"name":"nolm","type":"sdk"}}}
const std::string& claude_mcp_config();

// The control_response answering one mcp_message request (keys in byte
// order when written). Every tools/call that gets here ends the turn,
// whatever tool it names; only an unknown method is a JSON-RPC error.
nlohmann::json mcp_reply(const std::string& request_id, const nlohmann::json& message);

struct Reacted {
  std::string emoji;  // the canonical emoji
};
struct NotReacted {
  std::string reason;
};
using ReactOutcome = std::variant<Reacted, NotReacted>;
nlohmann::json react_reply(const std::string& request_id, const nlohmann::json& message,
                           const ReactOutcome& outcome);

// The emoji argument of a react tools/call with an id ("" when missing or
// not text); none for every other message.
std::optional<std::string> react_call_emoji(const nlohmann::json& message);

}  // namespace nolm::claude_code
