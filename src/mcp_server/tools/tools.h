#pragma once
// The twelve tools that the MCP server offers assistants: their catalogue
// and the carrying out of one call. The reading tools read the session
// index, the logs, the bots and the local server's open asks; the acting
// ones go through the command-line request handler; card answers go to the
// session engine.

#include <functional>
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

struct CatalogueEntry {
  bool read_only = false;     // a read-only assistant may see and call it
  nlohmann::json definition;  // "annotations", "description", "inputSchema", "name", "title"
};

// The twelve tools in their fixed order.
std::vector<CatalogueEntry> tool_catalogue();

// The definitions of the given entries in order, only the read-only ones
// for a read-only exchange.
std::vector<nlohmann::json> visible_tool_definitions(const std::vector<CatalogueEntry>& entries,
                                                     bool read_only);

// Runs the named tool: its answer, or the text the assistant is shown.
// Every remembered secret value in either is masked.
asio::awaitable<Result<nlohmann::json>> call_tool(std::string name, nlohmann::json arguments,
                                                  events::EventSink& sink);

// {"content":[{"text":…,"type":"text"}],"isError":true}.
nlohmann::json tool_error_result(std::string_view text);

// The open asks (the "agent_event" records of unanswered permission and
// question requests) as the local server keeps them, in the order they
// were opened. The server installs its copy when it starts; without one
// there are none.
using OpenAsksSource = std::function<std::vector<nlohmann::json>()>;
void set_open_asks_source(OpenAsksSource source);
std::vector<nlohmann::json> live_asks_snapshot();

}  // namespace nolm::mcp::tools
