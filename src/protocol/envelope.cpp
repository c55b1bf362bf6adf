#include "protocol/envelope.h"

#include <optional>
#include <vector>

namespace nolm::protocol {

std::string write_request(const Envelope& envelope) {
  json::TextWriter w;
  w.begin_object();
  w.key("v");
  w.unsigned_number(envelope.v);
  detail::write_request_fields(w, envelope.request);
  w.end_object();
  std::string line = w.take();
  line += '\n';
  return line;
}

namespace {

// Every entry but "v" is held until the object has ended: the request is
// read from them only then, so its failures sit just after the closing brace
// and a missing "v" is told before anything the request holds.
json::Result<Envelope> read_envelope(json::TextReader& r) {
  using namespace json;
  if (r.peek_kind() != Kind::Object)
    return std::unexpected(r.invalid_type(Expect{"struct Envelope"}));
  if (auto st = r.begin_object(); !st) return std::unexpected(st.error());
  std::optional<uint32_t> v;
  std::vector<Value::Member> held;
  std::string_view key;
  while (true) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (key == "v") {
      if (v) return std::unexpected(r.fix(duplicate_field("v")));
      if (auto st = r.begin_value(); !st) return std::unexpected(st.error());
      uint32_t number = 0;
      if (auto st = Codec<uint32_t>::read(r, number); !st)
        return std::unexpected(r.fix(st.error()));
      v = number;
      continue;
    }
    std::string owned(key);
    if (auto st = r.begin_value(); !st) return std::unexpected(st.error());
    Value value;
    if (auto st = r.read_value(value); !st) return std::unexpected(st.error());
    held.emplace_back(std::move(owned), std::move(value));
  }
  if (auto st = r.end_object(); !st) return std::unexpected(st.error());
  if (!v) return std::unexpected(r.fix(missing_field("v")));
  Envelope out{*v, {}};
  const Value entries = Value::object(std::move(held));
  if (auto st = detail::read_request_body(entries, out.request); !st) {
    return std::unexpected(r.fix(st.error()));
  }
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

Result<Envelope> read_request(std::string_view line) {
  json::TextReader reader(line);
  auto r = read_envelope(reader);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace nolm::protocol
