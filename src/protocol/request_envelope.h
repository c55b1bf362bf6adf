#pragma once
// The protocol number stamped on a request: not the sender's newest number
// but the lowest one that knows the command and the optional members it
// sets, so a newer client still reaches an older app with every request
// that app knows.

#include <cstdint>

#include "protocol/envelope.h"

namespace nolm::protocol {

// The newest protocol number this version speaks, the highest the table gives.
inline constexpr uint32_t kProtocolVersion = 33;
// The oldest one an app of this version still serves.
inline constexpr uint32_t kOldestProtocolVersion = 6;

Envelope request_envelope(Request request);

}  // namespace nolm::protocol
