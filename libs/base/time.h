#pragma once
// Timestamps as RFC 3339 UTC text with milliseconds: 2026-12-19T06:01:02.345Z.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nolm {

// The time truncated (towards the past) to the millisecond.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

std::string now_rfc3339();

// The time with the offset written "+00:00" and 0, 3, 6 or 9 fraction
// digits, the fewest that keep it exact: 2026-12-19T06:01:02.5+00:00 comes
// out as "2026-12-19T06:01:02.500+00:00".
std::string format_rfc3339_offset(std::chrono::sys_time<std::chrono::nanoseconds> time);

// An RFC 3339 date-time: "T", "t" or a blank between date and time, an
// optional fraction, "Z" (either case) or an offset "+HH:MM"/"-HH:MM"; the
// date must exist. Whole seconds hold any year up to 9999.
struct Rfc3339Parts {
  std::chrono::sys_seconds utc;
  std::chrono::nanoseconds fraction{0};
  std::chrono::minutes offset{0};
};
std::optional<Rfc3339Parts> parse_rfc3339_parts(std::string_view text);

// The same as an instant of the clock; none outside its range.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace nolm
