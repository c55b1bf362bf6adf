#pragma once
// The MCP server's fixed answers: the result of the "initialize" request
// and the HTTP response of an HTML page.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/http_response.h"

namespace nolm::mcp {

// The versions spoken, newest first; any other request gets the newest.
nlohmann::json mcp_initialize_result(const nlohmann::json& params);

// Whether `version` is one of the versions spoken.
bool mcp_version_spoken(std::string_view version);

// The page as "text/html; charset=utf-8", not cached, never framed, with no
// script and nothing loaded but its inline style.
HttpResponse html_response(uint16_t status, std::string_view body);

}  // namespace nolm::mcp
