#pragma once
// The runtime's callers name the error text through this header.

#include "base/os_error.h"

namespace nolm::runtime {

using nolm::os_error_text;

}  // namespace nolm::runtime
