#pragma once
// URL-safe Base64 without "=" fill (RFC 4648 section 5).

#include <string>
#include <string_view>

namespace nolm {

std::string base64url_encode(std::string_view bytes);

}  // namespace nolm
