#pragma once
// Whether this app serves a request line by the protocol number "v" it
// carries: from the oldest number it still serves up to its own. A refusal
// says which side to update. A line whose "v" cannot be read passes: the
// full reading of the request reports what is wrong with it.

#include <string_view>

#include "base/result.h"

namespace nolm::orchestration {

Result<> check_protocol_version(std::string_view line);

}  // namespace nolm::orchestration
