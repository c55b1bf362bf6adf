#pragma once
// UUIDs of version 7 (time-ordered) and version 4 (random), RFC 9562.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// Whether `text` has that form, in either case and of any version.
bool is_uuid_text(std::string_view text);
// Whether `text` reads as a UUID in any of its usual forms: 32 hexadecimal
// digits, hyphenated, braced ("{…}") or as a URN ("urn:uuid:…").
bool parses_as_uuid(std::string_view text);

// The Unix time in milliseconds a version-7 UUID's text carries; none for
// text that is not a hyphenated UUID of version 7.
std::optional<std::uint64_t> uuid_v7_millis(std::string_view text);

// The Unix time in whole seconds that a UUID in any of the forms above
// carries: versions 1 and 6 (Gregorian ticks, a time before 1970 read as 0)
// and 7 (milliseconds). None for text that is no UUID or of another version.
std::optional<std::uint64_t> uuid_unix_seconds(std::string_view text);

}  // namespace nolm
