#pragma once
// UUIDs of version 7 (time-ordered) and version 4 (random), RFC 9562.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace nolm {

// A UUID as its 16 bytes in network order. Version 7 values compare in the
// order they were made, to the millisecond.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// 48-bit Unix time in milliseconds, then 74 random bits.
Uuid new_uuid_v7();
// 122 random bits.
Uuid new_uuid_v4();

// Hyphenated lower-case text: 8-4-4-4-12 hexadecimal digits.
std::string to_string(const Uuid& uuid);

}  // namespace nolm
