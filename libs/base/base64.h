#pragma once
// Standard Base64 (RFC 4648 section 4) with "=" padding.

#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm {

std::string base64_encode(std::string_view bytes);
// Padding required; the error names what is wrong and where.
Result<std::string> base64_decode(std::string_view text);

}  // namespace nolm
