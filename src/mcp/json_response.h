#pragma once
// JSON answers of the MCP server: compact text, keys in byte order (the
// order of in-memory values), and the JSON-RPC error object.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/http_response.h"

namespace nolm::mcp {

// http_response with the value's compact text as "application/json".
HttpResponse json_response(uint16_t status, const nlohmann::json& value);

// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}.
nlohmann::json jsonrpc_error(const nlohmann::json& id, std::int64_t code, std::string_view message);

}  // namespace nolm::mcp
