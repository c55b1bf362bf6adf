/*
 * Builds responses that start with "cache-control: no-store"; callers can replace or add headers
 * afterwards through set_header.
 */
#include "mcp/http_response.h"

namespace nolm::mcp {

void HttpResponse::set_header(std::string_view name, std::string_view value) {
  for (auto& [key, held] : headers) {
    // Names are compared byte by byte, so a different letter case would add a second header.
    if (key == name) {
      held = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

const std::string* HttpResponse::header(std::string_view name) const {
  // The pointer reaches into `headers` and may dangle once another header is added.
  for (const auto& [key, held] : headers)
    if (key == name) return &held;
  return nullptr;
}

HttpResponse http_response(uint16_t status, std::string_view content_type, std::string body) {
  HttpResponse response;
  response.status = status >= 100 && status <= 999 ? status : 500;
  if (!content_type.empty()) response.set_header("content-type", content_type);
  response.set_header("cache-control", "no-store");
  response.body = std::move(body);
  return response;
}

}  // namespace nolm::mcp
