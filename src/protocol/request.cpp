/*
 * Reads and writes the request union both as the fields of an envelope line and as a nested value,
 * with single_cmd run before either reader decodes.
 */
#include "protocol/request.h"

namespace nolm::protocol {

// The tags must follow the variant's order: index 0, CreateSession, gives "create_session". Two
// swapped tags would still build.
std::string_view request_tag(const Request& request) { return kRequestTags[request.index()]; }

namespace detail {

json::Status single_cmd(const json::Value& request) {
  // Other kinds, such as the array form with its tag first, have no keys to repeat and pass on to
  // the codec.
  if (request.kind() != json::Value::Kind::Object) return {};
  bool seen = false;
  for (const auto& [key, value] : request.members()) {
    if (key != "cmd") continue;
    if (seen) return std::unexpected(json::duplicate_field("cmd"));
    seen = true;
  }
  return {};
}

json::Status read_request_body(const json::Value& entries, Request& out) {
  if (auto st = single_cmd(entries); !st) return st;
  json::ValueReader reader(entries);
  return json::Codec<Request>::read_object(reader, out);
}

void write_request_fields(json::TextWriter& out, const Request& request) {
  json::Codec<Request>::write_fields(out, request);
}

}  // namespace detail

Result<Request> read_nested_request(const json::Value& value) {
  if (auto st = detail::single_cmd(value); !st) return std::unexpected(st.error().to_string());
  auto r = json::from_value<Request>(value);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

void write_nested_request(json::TextWriter& out, const Request& request) {
  json::Codec<Request>::write(out, request);
}

nlohmann::json request_to_value(const Request& request) { return json::to_json(request); }

}  // namespace nolm::protocol
