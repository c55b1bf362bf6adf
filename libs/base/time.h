#pragma once
// Timestamps as RFC 3339 UTC text with milliseconds: 2026-12-19T06:01:02.345Z.

#include <chrono>
#include <string>

namespace nolm {

// The time truncated (towards the past) to the millisecond.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

std::string now_rfc3339();

}  // namespace nolm
