/*
 * Selects the tool definitions an assistant may see and shapes failures as tool results. The
 * filter takes its entries as an argument, so it works on any list, not just on that of
 * tool_definitions.
 */
#include "mcp/tools/tools.h"

namespace nolm::mcp::tools {

std::vector<ToolEntry> tool_definitions() { return {}; }

std::vector<nlohmann::json> visible_definitions(const std::vector<ToolEntry>& entries,
                                                bool read_only) {
  std::vector<nlohmann::json> out;
  // A read-only exchange gets the entries marked read-only; a full one gets them all.
  for (const ToolEntry& entry : entries)
    if (entry.read_only || !read_only) out.push_back(entry.definition);
  return out;
}

std::vector<nlohmann::json> visible_tool_definitions(bool read_only) {
  return visible_definitions(tool_definitions(), read_only);
}

asio::awaitable<Result<nlohmann::json>> handle_mcp_tool_call(std::string, nlohmann::json,
                                                             events::EventSink&) {
  co_return std::unexpected(std::string("MCP tools are not available in this build yet."));
}

nlohmann::json tool_error_result(std::string_view text) {
  // The explicit array keeps "content" a list even with its single text item.
  return nlohmann::json{{"content", nlohmann::json::array({{{"text", text}, {"type", "text"}}})},
                        {"isError", true}};
}

}  // namespace nolm::mcp::tools
