/*
 * Checks the stored form of times: UTC, three digits of milliseconds and a closing Z, also before
 * 1970.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <regex>

namespace nolm {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> at(year_month_day date, hours h, minutes m, seconds s, nanoseconds ns) {
  return sys_days{date} + h + m + s + ns;
}

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // One millisecond before the epoch must round down to second 59 with .999; cutting toward zero
  // would land in 1970.
  const Case cases[] = {
      {time_point_cast<system_clock::duration>(at(2026y / 12 / 19, 6h, 1min, 2s, 345ms)),
       "2026-12-19T06:01:02.345Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      // Sub-millisecond parts are cut, never rounded up into the next second.
      {time_point_cast<system_clock::duration>(at(2024y / 2 / 29, 23h, 59min, 59s, 999999us)),
       "2024-02-29T23:59:59.999Z"},
      {system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text);
}

TEST(Rfc3339, NowHasTheStoredForm) {
  std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
  std::string before = format_rfc3339(system_clock::now());
  std::string now = now_rfc3339();
  EXPECT_TRUE(std::regex_match(now, form)) << now;
  // The fields have fixed widths and run from year to millisecond, so comparing the texts compares
  // the times.
  EXPECT_LE(before, now);
}

}  // namespace
}  // namespace nolm
