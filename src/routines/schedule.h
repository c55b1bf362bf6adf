#pragma once
// Schedules as people type them, the next time a schedule falls due in a
// time zone, and how long one run may go on. Times count in whole seconds,
// so an interval of years stays in the future; a time past the year 9999
// is none.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "routines/routine.h"

namespace date {
class time_zone;
}

namespace nolm::routines {

using Zone = const date::time_zone*;

// Exactly one of `every` ("30m", "2h", "every 1 day") and `at` ("09:00",
// "7pm") with `days` ("weekdays", "mon,wed"); a routine without a check
// runs at most every 5 minutes.
Result<Schedule> parse_schedule(std::optional<std::string_view> every,
                                std::optional<std::string_view> at,
                                std::optional<std::string_view> days, bool has_check);

// The first time strictly after `now` at which the schedule falls due:
// now plus the interval, else the time of day on one of the listed days
// within the next eight local dates (a skipped clock reading is no run that
// day, a repeated one runs at the earlier). None when it never does.
std::optional<std::chrono::sys_seconds> next_run_after(const Schedule& schedule,
                                                       std::chrono::sys_seconds now, Zone zone);

// The interval held between 5 and 30 minutes; 30 minutes for a time of day.
std::chrono::seconds run_time_limit(const Schedule& schedule);

// The machine's zone: TZ when it names a zone (a leading ":" allowed), else
// the configured one, else UTC. Never null.
Zone local_zone();
// The zone by its name; null when there is none of that name.
Zone named_zone(std::string_view name);

// "%a %H:%M" in the zone ("Mon 09:00").
std::string local_day_time(std::chrono::sys_seconds time, Zone zone);
bool same_local_date(std::chrono::sys_seconds a, std::chrono::sys_seconds b, Zone zone);

// The zone and the clock a routine's times are taken in; tests pass a
// named zone and a clock of their own.
struct RoutineClock {
  Zone zone = nullptr;
  std::function<std::chrono::sys_time<std::chrono::nanoseconds>()> now;
  std::chrono::sys_seconds now_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(now());
  }
};
// The machine's zone and the system clock; or, for a server that tests start
// with NOLM_ROUTINE_CLOCK (the RFC 3339 time it reads at its first look) and
// NOLM_ROUTINE_SECOND_MS (how long each of its seconds lasts, 1 to 1000), a
// clock that runs from there that much faster.
RoutineClock system_routine_clock();
// How long one second of the routine clock lasts: 1000 ms unless the test
// clock says less.
std::chrono::milliseconds routine_second();

// The latest time a routine file holds: 9999-12-31T23:59:59 UTC.
inline constexpr std::chrono::sys_seconds kLastTime{std::chrono::seconds{253402300799}};

}  // namespace nolm::routines
