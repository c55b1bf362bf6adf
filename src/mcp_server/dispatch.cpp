/*
 * Turns one parsed JSON-RPC message into its answer. handle_mcp_message picks the method and wraps
 * the result with the caller's id; a tool call goes through call_tool, which looks the name up in
 * the ToolBox and runs it. A tool's failure comes back as an ordinary result, while an unknown
 * method becomes a JSON-RPC error. The message and the ToolBox are held by reference across
 * suspension, so both must outlive the coroutine.
 */
#include "mcp_server/dispatch.h"

#include "json/writer.h"
#include "mcp/json_response.h"
#include "mcp_server/answers.h"

namespace nolm::mcp {
namespace {

using Json = nlohmann::json;

constexpr const char* kReadOnlyRefusal =
    "This assistant was connected read-only. Connect it again with full access to change "
    "sessions or message bots.";

Json success_result(const Json& value) {
  return Json{{"content", Json::array({{{"text", json::dump(value, true)}, {"type", "text"}}})},
              {"structuredContent", value}};
}

asio::awaitable<Json> call_tool(const Json& params, bool read_only, const ToolBox& tools) {
  std::string name;
  Json arguments = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string())
      name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  // Kept in a local because `entry` points into it.
  const std::vector<tools::CatalogueEntry> definitions = tools.definitions();
  const tools::CatalogueEntry* entry = nullptr;
  for (const auto& candidate : definitions) {
    auto it = candidate.definition.find("name");
    if (it != candidate.definition.end() && it->is_string() && *it == name) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) co_return tools::tool_error_result("no tool " + name);
  // Checked on each call, whatever list the client holds; an unknown name was already refused
  // above.
  if (read_only && !entry->read_only) co_return tools::tool_error_result(kReadOnlyRefusal);
  auto result = co_await tools.call(std::move(name), std::move(arguments));
  if (!result) co_return tools::tool_error_result(result.error());
  co_return success_result(*result);
}

}  // namespace

ToolBox product_tools(events::EventSink& sink) {
  ToolBox box;
  box.definitions = tools::tool_catalogue;
  // The sink is captured by reference, so it must outlive the box and its copies.
  box.call = [&sink](std::string name, Json args) {
    return tools::call_tool(std::move(name), std::move(args), sink);
  };
  return box;
}

asio::awaitable<std::optional<Json>> handle_mcp_message(const Json& message, bool read_only,
                                                        const ToolBox& tools) {
  if (!message.is_object()) co_return std::nullopt;
  auto id_at = message.find("id");
  // Only a missing key makes a notification: {"id": null, "method": "ping"} is answered, with a
  // null id.
  if (id_at == message.end()) co_return std::nullopt;
  auto method_at = message.find("method");
  if (method_at == message.end()) co_return std::nullopt;
  // A method that is not a string becomes empty and ends as method not found.
  std::string method = method_at->is_string() ? method_at->get<std::string>() : std::string();
  Json params = Json::object();
  if (auto it = message.find("params"); it != message.end()) params = *it;
  Json result;
  if (method == "initialize") {
    result = mcp_initialize_result(params);
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = Json{{"tools", tools::visible_tool_definitions(tools.definitions(), read_only)}};
  } else if (method == "tools/call") {
    result = co_await call_tool(params, read_only, tools);
  } else {
    co_return jsonrpc_error(*id_at, -32601, "method not found: " + method);
  }
  co_return Json{{"id", *id_at}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace nolm::mcp
