#pragma once
// The overlay's own lenient reader of the main program's RFC 3339 times: a
// space for "T", "+0100" offsets and fractions that are skipped. It needs
// no date library, so rows can be sorted and aged on every frame.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nolm::devaze {

// Whole seconds since 1970-01-01T00:00:00Z (the fraction dropped), or none
// when a field is malformed.
std::optional<int64_t> parse_timestamp(std::string_view text);

}  // namespace nolm::devaze
