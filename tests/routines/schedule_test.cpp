// Schedules as typed, and the next time each falls due in a named zone.

#include "routines/schedule.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "routines/routine_time.h"

namespace nolm::routines {
namespace {

using std::chrono::sys_seconds;

// The text must parse: value() is taken with no check, so this suits literals in the tests and not
// input that may fail.
sys_seconds at_utc(std::string_view text) { return parse_rfc3339_parts(text).value().utc; }

// These tails follow the echoed input, and the tests compare the whole message. For "h" the parts
// join as "can't read h", then the examples to try, then the cause, here the empty number.
const std::string kUnreadableEvery = " — try 30m, 2h or 1d";
const std::string kNoDigits = ": cannot parse integer from empty string";
const std::string kTooLarge = ": number too large to fit in target type";
const std::string kUnreadableAt = " — try 09:00 or 9am";
const std::string kTooOften =
    "a routine without --check runs at most every 5m; add a --check to run it as often as every 1m";

// The unit decides the factor, and the product must fit 32 bits. 71582788h is 4294967280 minutes
// and would fit, while 71582789h is 4294967340, past the limit of 4294967295. For days the last
// that fits is 2982616. The shortest interval allowed depends on has_check: 4m passes with a check
// and is refused without one.
TEST(ParseSchedule, IntervalsAsTyped) {
  struct Case {
    std::string every;
    bool has_check;
    // Holds either the minutes expected or the exact error text, so one table serves readings and
    // refusals alike.
    Result<uint32_t> minutes;
  } cases[] = {
      {"30m", false, 30},
      {"30 min", false, 30},
      {"every 30 minutes", false, 30},
      {"  2H  ", false, 120},
      {"1d", false, 1440},
      {"1 day", false, 1440},
      {"4m", true, 4},
      {"1m", true, 1},
      // Counted in 32 bits of minutes, far past any nanosecond clock.
      {"100000d", false, 144000000},
      {"4294967295m", false, 4294967295u},
      {"30", false, std::unexpected("can't read 30" + kUnreadableEvery)},
      {"1.5h", false, std::unexpected("can't read 1.5h" + kUnreadableEvery)},
      // No number, or one past 32 bits: the reading's own failure is the cause.
      {"h", false, std::unexpected("can't read h" + kUnreadableEvery + kNoDigits)},
      {"every", false, std::unexpected("can't read every" + kUnreadableEvery + kNoDigits)},
      {"4294967296m", false,
       std::unexpected("can't read 4294967296m" + kUnreadableEvery + kTooLarge)},
      {"every 99999999999999999999 days", false,
       std::unexpected("can't read every 99999999999999999999 days" + kUnreadableEvery +
                       kTooLarge)},
      // A number that reads but makes no interval has no example to offer.
      {"0m", false, std::unexpected("can't read 0m")},
      {"every 0 days", true, std::unexpected("can't read every 0 days")},
      {"71582789h", false, std::unexpected("can't read 71582789h")},
      {"2982617d", false, std::unexpected("can't read 2982617d")},
      {"4m", false, std::unexpected(kTooOften)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_schedule(c.every, std::nullopt, std::nullopt, c.has_check);
    if (c.minutes) {
      // An assertion, as the next line dereferences the result. The first interval wrongly refused
      // therefore ends the test, and later rows are not tried.
      ASSERT_TRUE(parsed) << c.every << ": " << parsed.error();
      // Compared as a whole Schedule, not by its minutes alone.
      EXPECT_EQ(*parsed, (Schedule{.every_minutes = *c.minutes})) << c.every;
    } else {
      ASSERT_FALSE(parsed) << c.every;
      EXPECT_EQ(parsed.error(), c.minutes.error()) << c.every;
    }
  }
}

// Typed times are stored as two-digit 24-hour text: 7:05pm becomes 19:05, 12am becomes 00:00 and
// 12pm stays 12:00. Days count from Monday as 0 and come out in week order, so "wed mon" gives {0,
// 2}. Words for the whole week leave the list empty. "weekdays" is known only as the entire text;
// inside a comma list it is refused like an unknown day.
TEST(ParseSchedule, TimesOfDayAndDays) {
  struct Case {
    std::string at;
    // Null when no days are given at all. An empty text, or one of blanks and commas alone, must
    // come to the same schedule as null.
    std::optional<std::string> days;
    Result<Schedule> schedule;
  } cases[] = {
      {"9", std::nullopt, Schedule{.at = "09:00"}},
      {"9am", std::nullopt, Schedule{.at = "09:00"}},
      {"9 AM", std::nullopt, Schedule{.at = "09:00"}},
      {"09:00", std::nullopt, Schedule{.at = "09:00"}},
      {"+9:00", std::nullopt, Schedule{.at = "09:00"}},
      {"12am", std::nullopt, Schedule{.at = "00:00"}},
      {"12pm", std::nullopt, Schedule{.at = "12:00"}},
      {"7:05pm", std::nullopt, Schedule{.at = "19:05"}},
      {"0am", std::nullopt, std::unexpected("can't read 0am" + kUnreadableAt)},
      {"13pm", std::nullopt, std::unexpected("can't read 13pm" + kUnreadableAt)},
      {"24:00", std::nullopt, std::unexpected("can't read 24:00" + kUnreadableAt)},
      {"9:60", std::nullopt, std::unexpected("can't read 9:60" + kUnreadableAt)},
      {"9:", std::nullopt, std::unexpected("can't read 9:" + kUnreadableAt)},
      {":30", std::nullopt, std::unexpected("can't read :30" + kUnreadableAt)},
      {"noon", std::nullopt, std::unexpected("can't read noon" + kUnreadableAt)},
      {"9", "Mon,Wed", Schedule{.at = "09:00", .days = {0, 2}}},
      {"9", "wed mon", Schedule{.at = "09:00", .days = {0, 2}}},
      {"9", "monday, wednesday", Schedule{.at = "09:00", .days = {0, 2}}},
      {"9", "mon,,wed", Schedule{.at = "09:00", .days = {0, 2}}},
      {"9", "weekdays", Schedule{.at = "09:00", .days = {0, 1, 2, 3, 4}}},
      {"9", "Weekends", Schedule{.at = "09:00", .days = {5, 6}}},
      {"9", "every day", Schedule{.at = "09:00"}},
      {"9", "daily", Schedule{.at = "09:00"}},
      {"9", "all", Schedule{.at = "09:00"}},
      {"9", "", Schedule{.at = "09:00"}},
      {"9", " , ", Schedule{.at = "09:00"}},
      {"9", "tues", Schedule{.at = "09:00", .days = {1}}},
      {"9", "xyz", std::unexpected("no day xyz — try weekdays, or mon,wed,fri")},
      {"9", "mon, weekdays", std::unexpected("no day weekdays — try weekdays, or mon,wed,fri")},
      // Lower-cased as Unicode lower-cases, not letters A to Z alone.
      {"9", "ÉTÉ", std::unexpected("no day été — try weekdays, or mon,wed,fri")},
      {"9", "WEE\u212ADAYS", Schedule{.at = "09:00", .days = {0, 1, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    // The days are passed on as an optional, so a missing argument and an empty one reach the
    // parser as different inputs.
    auto parsed = parse_schedule(std::nullopt, c.at, c.days, false);
    if (c.schedule) {
      ASSERT_TRUE(parsed) << c.at << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.schedule) << c.at << " " << c.days.value_or("-");
    } else {
      ASSERT_FALSE(parsed) << c.at;
      EXPECT_EQ(parsed.error(), c.schedule.error()) << c.at;
    }
  }
}

// Fixes which complaint comes first. With all three arguments the clash of interval and time is
// reported, not the stray days. Days alone get the message that asks for an interval or a time,
// not the one about what days go with.
TEST(ParseSchedule, WhichArgumentsGoTogether) {
  struct Case {
    std::optional<std::string_view> every, at, days;
    std::string error;
  } cases[] = {
      {"30m", "9", "mon", "pass --every or --at, not both"},
      {"30m", std::nullopt, "mon", "--days goes with --at"},
      {std::nullopt, std::nullopt, std::nullopt, "pass --every <30m|2h|1d> or --at <HH:MM>"},
      {std::nullopt, std::nullopt, "mon", "pass --every <30m|2h|1d> or --at <HH:MM>"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_schedule(c.every, c.at, c.days, true);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The next run is strictly later than now, so a time that falls due exactly now moves to the next
// day. Berlin is at +1 in winter: 09:00 there is 08:00 UTC. On 25 October 02:30 comes first at +2,
// 00:30 UTC, and again at +1, 01:30 UTC. Only the first counts, so from 01:00 UTC the next run is
// on the 26th at 01:30 UTC.
TEST(NextRunAfter, TimesOfDayAcrossDaylightSavingChanges) {
  Zone berlin = named_zone("Europe/Berlin");
  Zone new_york = named_zone("America/New_York");
  // The rows below rest on these zones, so a zone that is not found stops the test here.
  ASSERT_NE(berlin, nullptr);
  ASSERT_NE(new_york, nullptr);
  struct Case {
    const char* what;
    Zone zone;
    Schedule schedule;
    const char* now;
    // Null when the schedule can never fall due: no listed day exists, there is neither interval
    // nor time, or the stored time lacks its two-digit hour. "9:00" is read when typed but not
    // when stored.
    std::optional<std::string> next;
  } cases[] = {
      {"later today", berlin, {.at = "09:00"}, "2026-03-02T07:00:00Z", "2026-03-02T08:00:00+00:00"},
      {"passed today",
       berlin,
       {.at = "09:00"},
       "2026-03-02T08:30:00Z",
       "2026-03-03T08:00:00+00:00"},
      {"exactly now", berlin, {.at = "09:00"}, "2026-03-02T08:00:00Z", "2026-03-03T08:00:00+00:00"},
      // 2026-03-02 is a Monday; the next Friday is the 6th.
      {"next listed day",
       berlin,
       {.at = "09:00", .days = {4}},
       "2026-03-02T07:00:00Z",
       "2026-03-06T08:00:00+00:00"},
      {"no such day",
       berlin,
       {.at = "09:00", .days = {7, 200}},
       "2026-03-02T07:00:00Z",
       std::nullopt},
      {"unreadable time", berlin, {.at = "9:00"}, "2026-03-02T07:00:00Z", std::nullopt},
      {"neither key", berlin, {}, "2026-03-02T07:00:00Z", std::nullopt},
      // Clocks go forward at 02:00 on 29 March: 02:30 does not exist that night.
      {"skipped reading",
       berlin,
       {.at = "02:30"},
       "2026-03-28T22:00:00Z",
       "2026-03-30T00:30:00+00:00"},
      // Back at 03:00 on 25 October: 01:30 comes once, 02:30 twice.
      {"once on the night back",
       berlin,
       {.at = "01:30"},
       "2026-10-24T20:00:00Z",
       "2026-10-24T23:30:00+00:00"},
      {"earlier of a repeated reading",
       berlin,
       {.at = "02:30"},
       "2026-10-24T20:00:00Z",
       "2026-10-25T00:30:00+00:00"},
      {"between the repeated readings",
       berlin,
       {.at = "02:30"},
       "2026-10-25T01:00:00Z",
       "2026-10-26T01:30:00+00:00"},
      {"between two 01:30s",
       new_york,
       {.at = "01:30"},
       "2026-11-01T06:00:00Z",
       "2026-11-02T06:30:00+00:00"},
      {"first of two 01:30s",
       new_york,
       {.at = "01:30"},
       "2026-11-01T04:00:00Z",
       "2026-11-01T05:30:00+00:00"},
  };
  for (const auto& c : cases) {
    auto next = next_run_after(c.schedule, at_utc(c.now), c.zone);
    // Stays null when there is no next run, so both kinds of row go through one comparison and a
    // mismatch prints as readable times.
    std::optional<std::string> text;
    if (next) text = routine_time_text(*next);
    EXPECT_EQ(text, c.next) << c.what;
  }
}

// A stored interval of 0 counts as one minute, so the next run still lies after now: 08:00 gives
// 08:01. The largest interval, 4294967295 minutes, is over 8000 years and would pass the year
// 9999, so it has no next run.
TEST(NextRunAfter, IntervalsCountWholeSecondsUpToTheYear9999) {
  Zone zone = named_zone("Europe/Berlin");
  const sys_seconds now = at_utc("2026-03-02T08:00:00Z");
  struct Case {
    uint32_t minutes;
    std::optional<std::string> next;
  } cases[] = {
      {30, "2026-03-02T08:30:00+00:00"},
      {0, "2026-03-02T08:01:00+00:00"},
      // 100000 days: past 2262, where a nanosecond clock ends.
      {144000000, "2299-12-16T08:00:00+00:00"},
      {4294967295u, std::nullopt},
  };
  for (const auto& c : cases) {
    auto next = next_run_after({.every_minutes = c.minutes}, now, zone);
    std::optional<std::string> text;
    if (next) text = routine_time_text(*next);
    EXPECT_EQ(text, c.next) << c.minutes;
  }
  // From the last time that can be written, even one minute more has no answer.
  EXPECT_EQ(next_run_after({.every_minutes = 1}, kLastTime, zone), std::nullopt);
}

// The limit follows the interval within its bounds: 1 minute is raised to 5, 20 stays, 1440 is cut
// to 30. A time of day alone gets the full 30. When both are stored the interval decides, so 2
// minutes beside 09:00 gives 5.
TEST(RunTimeLimit, IntervalsHeldBetweenFiveAndThirtyMinutes) {
  using std::chrono::minutes;
  struct Case {
    Schedule schedule;
    minutes limit;
  } cases[] = {
      {{.every_minutes = 1}, minutes{5}},
      {{.every_minutes = 20}, minutes{20}},
      {{.every_minutes = 1440}, minutes{30}},
      {{.at = "09:00"}, minutes{30}},
      {{.every_minutes = 2, .at = "09:00"}, minutes{5}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_time_limit(c.schedule), c.limit);
}

// The fraction is written in groups of three digits, as few as lose nothing, and left out when
// zero. 123456700 nanoseconds needs all nine digits, because six would drop the final 700.
TEST(RoutineTime, FractionsOfThreeSixOrNineDigits) {
  using std::chrono::nanoseconds;
  const sys_seconds t = at_utc("2026-03-02T08:30:12Z");
  struct Case {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-03-02T08:30:12+00:00"},
      {nanoseconds{123000000}, "2026-03-02T08:30:12.123+00:00"},
      {nanoseconds{123456000}, "2026-03-02T08:30:12.123456+00:00"},
      {nanoseconds{123456700}, "2026-03-02T08:30:12.123456700+00:00"},
      {nanoseconds{1}, "2026-03-02T08:30:12.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(routine_time_text(t, c.fraction), c.text);
  EXPECT_EQ(routine_time_text(kLastTime), "9999-12-31T23:59:59+00:00");
  // A fraction read back rounds up: a due time is never read early.
  EXPECT_EQ(read_routine_time("2026-03-02T08:30:12.5+00:00"), t + std::chrono::seconds{1});
  // A whole second is read back unchanged; the rounding applies only where there is a fraction.
  EXPECT_EQ(read_routine_time("2026-03-02T08:30:12+00:00"), t);
  EXPECT_EQ(read_routine_time("soon"), std::nullopt);
}

// TZ belongs to the whole process, so its old value is put back before the test ends. A leading
// colon in TZ is not part of the zone's name.
TEST(LocalZone, TheZoneNamedByTzWinsOverTheConfiguredOne) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved;
  // Copied into a string, since the pointer from getenv may not stay valid once setenv changes the
  // variable.
  if (old) saved = old;
  struct Case {
    const char* tz;
    std::string name;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    // An expectation, not an assertion: a mismatch must not leave the test before TZ is restored
    // below.
    EXPECT_EQ(local_zone(), named_zone(c.name)) << c.tz;
  }
  ::setenv("TZ", "Nowhere/Atlantis", 1);
  // A TZ that names no known zone still yields some zone; which one is left open here.
  EXPECT_NE(local_zone(), nullptr);
  // A variable that was unset is removed again, not set to an empty text, which would be a
  // different state for later readers.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  Zone berlin = named_zone("Europe/Berlin");
  EXPECT_EQ(local_day_time(at_utc("2026-03-02T08:00:00Z"), berlin), "Mon 09:00");
  // The date is compared in the zone given, not in UTC. 00:30 and 22:30 share 2 March in Etc/UTC.
  EXPECT_TRUE(same_local_date(at_utc("2026-03-02T22:30:00Z"), at_utc("2026-03-02T00:30:00Z"),
                              named_zone("Etc/UTC")));
  // Both instants are on 2 March in UTC, but 23:30 UTC is 00:30 on the 3rd in Berlin, while 20:30
  // UTC is still 21:30 on the 2nd.
  EXPECT_FALSE(
      same_local_date(at_utc("2026-03-02T23:30:00Z"), at_utc("2026-03-02T20:30:00Z"), berlin));
}

}  // namespace
}  // namespace nolm::routines
