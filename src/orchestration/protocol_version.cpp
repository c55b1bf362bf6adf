#include "orchestration/protocol_version.h"

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"
#include "protocol/request_envelope.h"

namespace nolm::orchestration {
namespace {

// "v" of a line that is one JSON object, every other key skipped; none
// when the line is no such object, has no "v", has it twice or not as an
// unsigned 32-bit number.
std::optional<uint32_t> read_v(std::string_view line) {
  json::TextReader r(line);
  if (r.peek_kind() != json::Kind::Object || !r.begin_object()) return std::nullopt;
  std::optional<uint32_t> v;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    const bool is_v = key == "v";
    if (!r.begin_value()) return std::nullopt;
    if (!is_v) {
      if (!r.skip()) return std::nullopt;
      continue;
    }
    if (v) return std::nullopt;
    uint32_t number = 0;
    if (!json::Codec<uint32_t>::read(r, number)) return std::nullopt;
    v = number;
  }
  if (!r.end_object() || !r.finish()) return std::nullopt;
  return v;
}

}  // namespace

Result<> check_protocol_version(std::string_view line) {
  using protocol::kOldestProtocolVersion;
  using protocol::kProtocolVersion;
  const auto v = read_v(line);
  if (!v || (*v >= kOldestProtocolVersion && *v <= kProtocolVersion)) return {};
  const char* remedy = *v < kOldestProtocolVersion ? "run `nolm update`" : "update the Nolm app";
  return std::unexpected("this nolm CLI speaks protocol v" + std::to_string(*v) +
                         ", the app speaks v" + std::to_string(kProtocolVersion) + " — " + remedy);
}

}  // namespace nolm::orchestration
