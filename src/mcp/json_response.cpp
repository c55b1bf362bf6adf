/*
 * Wraps JSON values as HTTP answers and builds the JSON-RPC error body; the two are separate, so
 * the caller picks the HTTP status for an error.
 */
#include "mcp/json_response.h"

#include <nlohmann/json.hpp>

#include "json/writer.h"

namespace nolm::mcp {

HttpResponse json_response(uint16_t status, const nlohmann::json& value) {
  return http_response(status, "application/json", json::dump(value));
}

nlohmann::json jsonrpc_error(const nlohmann::json& id, std::int64_t code,
                             std::string_view message) {
  return nlohmann::json{
      {"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

}  // namespace nolm::mcp
