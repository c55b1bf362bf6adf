// A routine's schedule as the routine answers phrase it.

#include "routines/schedule_text.h"

#include <gtest/gtest.h>

namespace nolm::routines {
namespace {

// An interval is told in the largest unit that divides it evenly: 1500 minutes is 25h, 90 stays
// 90m, and 0 divides by a day, hence 0d. Days are treated as a set: order and repeats do not
// matter, numbers past 6 are dropped, and all seven read as Daily. A missing time shows as a
// question mark.
TEST(DescribeSchedule, IntervalsAndTimesOfDay) {
  struct Case {
    Schedule schedule;
    std::string text;
  } cases[] = {
      {{.every_minutes = 30}, "Every 30m"},
      {{.every_minutes = 120}, "Every 2h"},
      {{.every_minutes = 1440}, "Every 1d"},
      {{.every_minutes = 2880}, "Every 2d"},
      {{.every_minutes = 90}, "Every 90m"},
      {{.every_minutes = 1500}, "Every 25h"},
      {{.every_minutes = 0}, "Every 0d"},
      // The interval wins over a time of day stored beside it.
      {{.every_minutes = 60, .at = "09:00", .days = {0}}, "Every 1h"},
      {{.at = "07:15"}, "Daily at 07:15"},
      {{.at = "10:00", .days = {6, 5}}, "Weekends at 10:00"},
      {{.at = "09:00", .days = {0, 1, 2, 3, 4}}, "Weekdays at 09:00"},
      {{.at = "08:00", .days = {1, 0, 1}}, "Mon, Tue at 08:00"},
      {{.at = "08:00", .days = {0, 1, 2, 3, 4, 5, 6}}, "Daily at 08:00"},
      {{.at = "18:30", .days = {0, 2, 4}}, "Mon, Wed, Fri at 18:30"},
      {{.at = "18:30", .days = {2, 9}}, "Wed at 18:30"},
      {{}, "Daily at ?"},
  };
  // The expected text labels a failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(describe_schedule(c.schedule), c.text) << c.text;
}

}  // namespace
}  // namespace nolm::routines
