#pragma once
// Whether this app serves a request stamped with protocol number `v`: from
// the oldest number it still serves up to its own. A refusal says which side
// to update.

#include <cstdint>

#include "base/result.h"

namespace nolm::orchestration {

Result<> check_protocol_version(uint32_t v);

}  // namespace nolm::orchestration
