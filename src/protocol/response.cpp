/*
 * Thin front for the Response codec: names, writes and reads answers by handing them to the json
 * templates. A failed read comes back as text in the Result, the codec's own error type being
 * turned into a string here.
 */
#include "protocol/response.h"

namespace nolm::protocol {

std::string_view response_tag(const Response& response) {
  return json::Codec<Response>::tag_of(response);
}

void serialize_response(json::TextWriter& out, const Response& response) {
  json::Codec<Response>::write(out, response);
}

std::string write_response(const Response& response) {
  json::TextWriter w;
  serialize_response(w, response);
  std::string line = w.take();
  line += '\n';
  return line;
}

Result<Response> read_response(const json::Value& value) {
  auto r = json::from_value<Response>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

Result<Response> read_response(const nlohmann::json& value) {
  // The conversion yields a json::Value, so this calls the overload above, not itself.
  return read_response(json::Value::from_json(value));
}

Result<Response> read_response_line(std::string_view line) {
  auto r = json::from_str<Response>(line);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace nolm::protocol
