#pragma once
// Times in "routines.json": UTC with the offset "+00:00", seconds always,
// and a fraction of 3, 6 or 9 digits only when it is not zero.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nolm::routines {

std::string routine_time_text(std::chrono::sys_seconds time,
                              std::chrono::nanoseconds fraction = std::chrono::nanoseconds{0});
std::string routine_time_text(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::string routine_now_text();

// An RFC 3339 time as whole seconds, a fraction rounded up, so a time read
// back is never earlier than the one written; none when it does not read.
std::optional<std::chrono::sys_seconds> read_routine_time(std::string_view text);

}  // namespace nolm::routines
