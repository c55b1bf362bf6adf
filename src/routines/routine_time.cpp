/*
 * Writes UTC times as text for routines and reads such text back, all in terms of the routine
 * clock, so a test clock shows up in the current time too.
 */
#include "routines/routine_time.h"

#include <cstdio>

#include "base/time.h"
#include "routines/schedule.h"

namespace nolm::routines {

namespace chrono = std::chrono;

std::string routine_time_text(chrono::sys_seconds time, chrono::nanoseconds fraction) {
  const auto day = chrono::floor<chrono::days>(time);
  const chrono::year_month_day ymd{day};
  const chrono::hh_mm_ss<chrono::seconds> hms{time - day};
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = head;
  const long long ns = fraction.count();
  if (ns > 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%09lld", ns);
    // The nine digits are cut to the shortest of 3, 6 or 9 that loses nothing: 120000000 ns keeps
    // "120", while 1500 ns needs "000001500".
    size_t keep = ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
    out += '.';
    out.append(digits, keep);
  }
  out += "+00:00";
  return out;
}

std::string routine_time_text(chrono::sys_time<chrono::nanoseconds> time) {
  // Floor, not truncation: before 1970 the remainder still lies between 0 and one second, and a
  // negative one would be left out of the text.
  const auto secs = chrono::floor<chrono::seconds>(time);
  return routine_time_text(secs, time - secs);
}

std::string routine_now_text() { return routine_time_text(system_routine_clock().now()); }

std::optional<chrono::sys_seconds> read_routine_time(std::string_view text) {
  auto parts = parse_rfc3339_parts(text);
  if (!parts) return std::nullopt;
  return parts->fraction.count() > 0 ? parts->utc + chrono::seconds{1} : parts->utc;
}

}  // namespace nolm::routines
