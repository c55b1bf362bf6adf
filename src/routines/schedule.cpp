/*
 * Turns typed intervals, times and days into a Schedule, works out when it next falls due, and
 * supplies the zone and clock for that. Parsing normalises: intervals become minutes, times become
 * "HH:MM", and days become sorted numbers from Monday as 0, with an empty list for every day. The
 * due-time search relies on those forms but checks the time again before using it. Clock readings
 * are worked out in the zone's local time and turned back to UTC at the end. The test clock, read
 * from the environment once, is shared by the clock and the length of its second.
 */
#include "routines/schedule.h"

#include <date/tz.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/time.h"
#include "base/unicode.h"
#include "routines/ascii_text.h"

namespace nolm::routines {

namespace chrono = std::chrono;

namespace {

// Decimal digits only (after an optional "+" where allowed), all of them,
// fitting 32 bits.
std::optional<uint32_t> read_u32(std::string_view text, bool plus_allowed) {
  // The number parser accepts no "+" itself, so one is taken off first; a second "+" still fails.
  if (plus_allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops quietly at the first non-digit, so the end is compared too: "12x" is refused
  // rather than read as 12.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The interval's number, with why it could not be read.
Result<uint32_t> read_interval_number(std::string_view digits) {
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("number too large to fit in target type");
  if (ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected("invalid digit found in string");
  return value;
}

struct Unit {
  std::string_view name;
  uint32_t minutes;
};
// A unit must match one of these whole. The empty string is not among them, so a bare "30" is
// refused.
constexpr std::array<Unit, 13> kUnits = {{{"m", 1},
                                          {"min", 1},
                                          {"mins", 1},
                                          {"minute", 1},
                                          {"minutes", 1},
                                          {"h", 60},
                                          {"hr", 60},
                                          {"hrs", 60},
                                          {"hour", 60},
                                          {"hours", 60},
                                          {"d", 1440},
                                          {"day", 1440},
                                          {"days", 1440}}};

constexpr uint32_t kMinEvery = 5;
constexpr uint32_t kMinEveryWithCheck = 1;

// Lower-cases, drops a leading "every", then splits digits from unit: "Every 2 Hours" leaves "2"
// and "hours", giving 2 * 60 = 120 minutes. "1.5h" fails, as ".5h" is no unit.
Result<uint32_t> parse_every(std::string_view typed, bool has_check) {
  const std::string unreadable = "can't read " + std::string(typed) + " — try 30m, 2h or 1d";
  std::string text = to_lower_unicode(trim_white_space(typed));
  std::string_view rest = text;
  if (rest.size() > 4 && rest.starts_with("every")) rest = trim_white_space(rest.substr(5));
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  auto number = read_interval_number(rest.substr(0, digits));
  if (!number) return std::unexpected(unreadable + ": " + number.error());
  const std::string_view unit = trim_white_space(rest.substr(digits));
  auto found = std::ranges::find(kUnits, unit, &Unit::name);
  if (found == kUnits.end()) return std::unexpected(unreadable);
  // Multiplied in 64 bits, where two 32-bit factors always fit, so a huge count of days is caught
  // by the range check below instead of wrapping to a small interval.
  const uint64_t product = uint64_t{*number} * found->minutes;
  if (product == 0 || product > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected("can't read " + std::string(typed));
  }
  if (product < kMinEvery && !has_check) {
    return std::unexpected(
        "a routine without --check runs at most every " + std::to_string(kMinEvery) +
        "m; add a --check to run it as often as every " + std::to_string(kMinEveryWithCheck) + "m");
  }
  return static_cast<uint32_t>(product);
}

Result<std::string> parse_at(std::string_view typed) {
  const std::string unreadable = "can't read " + std::string(typed) + " — try 09:00 or 9am";
  std::string text = to_lower_unicode(trim_white_space(typed));
  // Inner spaces go as well, so "9 : 30 pm" reads like "9:30pm".
  std::erase(text, ' ');
  // Three states: unset means a 24-hour reading, false means am, true means pm.
  std::optional<bool> pm;
  if (text.size() > 1 && (text.ends_with("am") || text.ends_with("pm"))) {
    pm = text.ends_with("pm");
    text.resize(text.size() - 2);
  }
  std::string_view view = text;
  const size_t colon = view.find(':');
  auto hour = read_u32(view.substr(0, colon), true);
  // Without a colon the minute stays 0, so "9am" becomes "09:00"; the hour then takes the whole
  // text.
  std::optional<uint32_t> minute = 0;
  if (colon != std::string_view::npos) minute = read_u32(view.substr(colon + 1), true);
  if (!hour || !minute) return std::unexpected(unreadable);
  if (pm) {
    if (*hour < 1 || *hour > 12) return std::unexpected(unreadable);
    // Twelve counts as zero before the pm shift: 12am gives 0, 12pm gives 0 + 12 = 12, and 7pm
    // gives 19.
    if (*hour == 12) *hour = 0;
    if (*pm) *hour += 12;
  }
  if (*hour >= 24 || *minute >= 60) return std::unexpected(unreadable);
  char out[8];
  // The zero padding matters: time_of_day accepts exactly five characters, with the colon in the
  // middle.
  std::snprintf(out, sizeof out, "%02u:%02u", *hour, *minute);
  return std::string(out);
}

// The position here is the stored day number, and next_run_after computes weekdays with the same
// Monday-first numbering. Reordering would shift every schedule.
constexpr std::array<std::string_view, 7> kDayPrefixes = {"mon", "tue", "wed", "thu",
                                                          "fri", "sat", "sun"};

Result<std::vector<uint8_t>> parse_days(std::optional<std::string_view> typed) {
  if (!typed) return std::vector<uint8_t>{};
  const std::string text = to_lower_unicode(trim_white_space(*typed));
  if (text == "all" || text == "daily" || text == "every day") return std::vector<uint8_t>{};
  if (text == "weekdays") return std::vector<uint8_t>{0, 1, 2, 3, 4};
  if (text == "weekends") return std::vector<uint8_t>{5, 6};
  std::vector<uint8_t> days;
  size_t start = 0;
  // Commas and spaces both separate, so "mon, wed" yields an empty piece between the two, which is
  // skipped. At the last piece `start` becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(", ", start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Matching by prefix lets "mon" and "monday" name the same day.
    auto day = std::ranges::find_if(kDayPrefixes, [&](auto p) { return piece.starts_with(p); });
    if (day == kDayPrefixes.end()) {
      return std::unexpected("no day " + std::string(piece) + " — try weekdays, or mon,wed,fri");
    }
    days.push_back(static_cast<uint8_t>(day - kDayPrefixes.begin()));
  }
  // Sorting comes first because unique removes only neighbouring repeats.
  std::ranges::sort(days);
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

std::optional<chrono::minutes> time_of_day(std::string_view at) {
  if (at.size() != 5 || at[2] != ':') return std::nullopt;
  auto h = read_u32(at.substr(0, 2), false);
  auto m = read_u32(at.substr(3), false);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return chrono::hours{*h} + chrono::minutes{*m};
}

}  // namespace

Result<Schedule> parse_schedule(std::optional<std::string_view> every,
                                std::optional<std::string_view> at,
                                std::optional<std::string_view> days, bool has_check) {
  Schedule out;
  if (every) {
    if (at) return std::unexpected("pass --every or --at, not both");
    if (days) return std::unexpected("--days goes with --at");
    auto minutes = parse_every(*every, has_check);
    if (!minutes) return std::unexpected(std::move(minutes).error());
    out.every_minutes = *minutes;
    return out;
  }
  if (!at) return std::unexpected("pass --every <30m|2h|1d> or --at <HH:MM>");
  auto time = parse_at(*at);
  if (!time) return std::unexpected(std::move(time).error());
  auto listed = parse_days(days);
  if (!listed) return std::unexpected(std::move(listed).error());
  out.at = std::move(*time);
  out.days = std::move(*listed);
  return out;
}

std::optional<chrono::sys_seconds> next_run_after(const Schedule& schedule, chrono::sys_seconds now,
                                                  Zone zone) {
  if (schedule.every_minutes) {
    // At least one minute, so a stored interval of 0 cannot make `now` its own next run.
    const int64_t step = int64_t{std::max<uint32_t>(*schedule.every_minutes, 1)} * 60;
    // Compares the step with the room left before the last time, so no sum beyond it is formed.
    if (now > kLastTime || step > (kLastTime - now).count()) return std::nullopt;
    return now + chrono::seconds{step};
  }
  if (!schedule.at) return std::nullopt;
  auto clock = time_of_day(*schedule.at);
  if (!clock) return std::nullopt;
  const date::local_seconds local_now = zone->to_local(now);
  // Floored in local time, so the search starts on the zone's date, which may differ from the UTC
  // one.
  const date::local_days today = chrono::floor<chrono::days>(local_now);
  // Day 7 is needed when today's weekday is the only one listed and its time has passed: on Monday
  // at 10:00, a Monday 09:00 schedule is next due at k = 7.
  for (int k = 0; k <= 7; ++k) {
    const date::local_days day = today + date::days{k};
    const unsigned weekday = date::weekday(day).iso_encoding() - 1;
    if (!schedule.days.empty() &&
        std::ranges::find(schedule.days, weekday) == schedule.days.end()) {
      continue;
    }
    const date::local_seconds reading = day + *clock;
    const date::local_info info = zone->get_info(reading);
    if (info.result == date::local_info::nonexistent) continue;
    // The earlier of a repeated reading is the one under the offset before
    // the change.
    const chrono::sys_seconds at{reading.time_since_epoch() - info.first.offset};
    // Strictly later: asked at exactly 09:00, a daily 09:00 schedule answers with tomorrow, so the
    // same run is not returned twice.
    if (at > now) {
      if (at > kLastTime) return std::nullopt;
      return at;
    }
  }
  return std::nullopt;
}

chrono::seconds run_time_limit(const Schedule& schedule) {
  if (schedule.every_minutes) {
    // An interval of 1 minute gives 5, 20 gives 20, and 1440 gives 30.
    return chrono::minutes{std::clamp<uint32_t>(*schedule.every_minutes, 5, 30)};
  }
  return chrono::minutes{30};
}

Zone named_zone(std::string_view name) {
  // An unknown name makes the lookup throw; turning that into null lets local_zone try its next
  // choice.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Zone local_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (Zone zone = named_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  if (Zone utc = named_zone("Etc/UTC")) return utc;
  return named_zone("UTC");
}

namespace {

// Ties a routine time to a steady-clock reading: `start` is what the clock shows at `origin`, and
// `second` is the real time one routine second takes.
struct TestClock {
  chrono::sys_time<chrono::nanoseconds> start;
  chrono::steady_clock::time_point origin;
  chrono::milliseconds second{1000};
};

// Read once per process, at the first look at the routine clock.
const std::optional<TestClock>& test_clock() {
  // The static keeps an empty result too, so later changes to the environment have no effect, and
  // references to the clock stay valid.
  static const std::optional<TestClock> clock = []() -> std::optional<TestClock> {
    const char* start = std::getenv("NOLM_ROUTINE_CLOCK");
    if (!start || !*start) return std::nullopt;
    auto parsed = parse_rfc3339(start);
    if (!parsed) return std::nullopt;
    TestClock out;
    out.start = chrono::time_point_cast<chrono::nanoseconds>(*parsed);
    out.origin = chrono::steady_clock::now();
    if (const char* ms = std::getenv("NOLM_ROUTINE_SECOND_MS"); ms && *ms) {
      // A value that does not parse or lies outside 1 to 1000 leaves the clock at normal speed.
      if (auto value = read_u32(ms, false); value && *value >= 1 && *value <= 1000)
        out.second = chrono::milliseconds(*value);
    }
    return out;
  }();
  return clock;
}

}  // namespace

RoutineClock system_routine_clock() {
  if (test_clock()) {
    return RoutineClock{.zone = local_zone(), .now = [] {
                          const TestClock& clock = *test_clock();
                          const auto real = chrono::steady_clock::now() - clock.origin;
                          // Multiplies before dividing to keep precision: with 10 ms seconds, 50
                          // ms of real time becomes 50,000,000 * 1000 / 10 ns, or 5 routine
                          // seconds.
                          const auto scaled = chrono::duration_cast<chrono::nanoseconds>(real) *
                                              1000 / clock.second.count();
                          return clock.start + scaled;
                        }};
  }
  return RoutineClock{
      .zone = local_zone(), .now = [] {
        return chrono::time_point_cast<chrono::nanoseconds>(chrono::system_clock::now());
      }};
}

chrono::milliseconds routine_second() {
  return test_clock() ? test_clock()->second : chrono::milliseconds(1000);
}

std::string local_day_time(chrono::sys_seconds time, Zone zone) {
  return date::format("%a %H:%M", zone->to_local(time));
}

// Local dates decide: 23:30 and the following 00:30 in UTC share a date in a zone two hours ahead.
bool same_local_date(chrono::sys_seconds a, chrono::sys_seconds b, Zone zone) {
  return chrono::floor<chrono::days>(zone->to_local(a)) ==
         chrono::floor<chrono::days>(zone->to_local(b));
}

}  // namespace nolm::routines
