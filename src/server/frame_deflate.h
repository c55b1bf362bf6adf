#pragma once
// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) of the link's large frames.

#include <optional>
#include <string>
#include <string_view>

namespace nolm::server {

// Level 6; none when compression fails.
std::optional<std::string> raw_deflate(std::string_view text);

}  // namespace nolm::server
