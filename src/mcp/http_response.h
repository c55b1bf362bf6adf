#pragma once
// The HTTP responses the local MCP server and its authorisation endpoints
// build: a status, headers in the order they were set, and a body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolm::mcp {

// The most any request body of the MCP server may hold.
inline constexpr std::size_t kBodyLimit = 1048576;

struct HttpResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order set
  std::string body;

  // Replaces an earlier value of the header, else appends it.
  void set_header(std::string_view name, std::string_view value);
  // The value of a header, or nullptr.
  const std::string* header(std::string_view name) const;
};

// A status from 100 to 999 is kept, any other becomes 500; "content-type"
// is the given fixed type (none when it is empty), then "cache-control:
// no-store".
HttpResponse http_response(uint16_t status, std::string_view content_type, std::string body);

}  // namespace nolm::mcp
