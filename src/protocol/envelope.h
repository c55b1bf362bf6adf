#pragma once
// The request line: one JSON object holding the protocol number "v", the
// command's "cmd" and the payload's keys side by side, and a newline.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/request.h"

namespace nolm::protocol {

struct Envelope {
  uint32_t v = 0;
  Request request;
  bool operator==(const Envelope&) const = default;
};

// "v" first, then "cmd" and the payload's keys, then "\n".
std::string write_request(const Envelope& envelope);

// One request line without its newline. "v" and "cmd" may stand anywhere in
// the object; failures end with " at line 1 column C", and a failure of the
// request itself is placed just after the object's closing brace.
Result<Envelope> read_request(std::string_view line);

}  // namespace nolm::protocol
