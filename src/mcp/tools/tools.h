#pragma once
// The tools that the MCP server offers assistants. Least form: no tool is
// built yet, so the list is empty and every call fails with "MCP tools are
// not available in this build yet."

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::mcp::tools {

namespace asio = boost::asio;

struct ToolEntry {
  bool read_only = false;     // a read-only assistant may see and call it
  nlohmann::json definition;  // "name", "title", "description", "inputSchema", "annotations"
};

// Built afresh on every call, in a fixed order.
std::vector<ToolEntry> tool_definitions();

// The definitions of the given entries in order, only the read-only ones
// for a read-only exchange.
std::vector<nlohmann::json> visible_definitions(const std::vector<ToolEntry>& entries,
                                                bool read_only);
std::vector<nlohmann::json> visible_tool_definitions(bool read_only);

// Runs the named tool; its result, or the text the assistant is shown.
asio::awaitable<Result<nlohmann::json>> handle_mcp_tool_call(std::string name,
                                                             nlohmann::json arguments,
                                                             events::EventSink& sink);

// {"content":[{"text":…,"type":"text"}],"isError":true}.
nlohmann::json tool_error_result(std::string_view text);

}  // namespace nolm::mcp::tools
