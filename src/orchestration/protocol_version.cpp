#include "orchestration/protocol_version.h"

#include <string>

#include "protocol/request_envelope.h"

namespace nolm::orchestration {

Result<> check_protocol_version(uint32_t v) {
  using protocol::kOldestProtocolVersion;
  using protocol::kProtocolVersion;
  if (v >= kOldestProtocolVersion && v <= kProtocolVersion) return {};
  const char* remedy = v < kOldestProtocolVersion ? "run `nolm update`" : "update the Nolm app";
  return std::unexpected("this nolm CLI speaks protocol v" + std::to_string(v) +
                         ", the app speaks v" + std::to_string(kProtocolVersion) + " — " + remedy);
}

}  // namespace nolm::orchestration
