#pragma once
// One JSON-RPC message of an MCP client: "initialize", "ping",
// "tools/list" and "tools/call" answered, read-only exchanges held to the
// tools marked read-only, notifications never answered.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mcp_server/tools/tools.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::mcp {

namespace asio = boost::asio;

// The tools an exchange reaches: the product's own, or a test program's.
// The catalogue is built afresh for every "tools/list" and "tools/call".
struct ToolBox {
  std::function<std::vector<tools::CatalogueEntry>()> definitions;
  std::function<asio::awaitable<Result<nlohmann::json>>(std::string name, nlohmann::json args)>
      call;
};

// The tools of src/mcp_server/tools, run with the sink.
ToolBox product_tools(events::EventSink& sink);

// The answer, or none for a notification (a message without "id", or
// without "method").
asio::awaitable<std::optional<nlohmann::json>> handle_mcp_message(const nlohmann::json& message,
                                                                  bool read_only,
                                                                  const ToolBox& tools);

}  // namespace nolm::mcp
