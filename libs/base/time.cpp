/*
 * Converts between clock times and RFC 3339 text. Formatting splits a time into a day and a time
 * of day and writes the digits into a fixed template; the offset variant reuses that text and
 * replaces its ending. Parsing goes through parse_rfc3339_parts, which checks the text position by
 * position and keeps whole seconds, fraction and offset apart; parse_rfc3339 then joins seconds
 * and fraction if the clock can hold the result.
 */
#include "base/time.h"

#include <cstdint>

namespace nolm {

namespace {

// Fills from the last position backwards and pads with zeros: 7 with count 2 gives "07". Digits
// beyond count are dropped.
void put_digits(char* at, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, unlike a cast, rounds towards the past, so the time of day stays non-negative before
  // 1970: -1 ms gives day -1 and 23:59:59.999.
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  // The clock's nanoseconds span the years 1677 to 2262: always four digits.
  // Every event carries a time, so the digits are placed by hand.
  std::string text = "0000-00-00T00:00:00.000Z";
  put_digits(&text[0], static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put_digits(&text[5], static_cast<unsigned>(date.month()), 2);
  put_digits(&text[8], static_cast<unsigned>(date.day()), 2);
  put_digits(&text[11], static_cast<unsigned>(clock.hours().count()), 2);
  put_digits(&text[14], static_cast<unsigned>(clock.minutes().count()), 2);
  put_digits(&text[17], static_cast<unsigned>(clock.seconds().count()), 2);
  put_digits(&text[20], static_cast<unsigned>(clock.subseconds().count()), 3);
  return text;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string format_rfc3339_offset(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto nanos = (time - seconds).count();
  std::string text = format_rfc3339(time_point_cast<system_clock::duration>(seconds));
  text.resize(text.size() - 5);  // ".000Z"
  if (nanos != 0) {
    // 1,500,000 ns is no whole number of milliseconds but is 1,500 microseconds, so six digits
    // show "001500".
    const int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    const long long shown = digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos;
    std::string fraction(static_cast<size_t>(digits), '0');
    put_digits(fraction.data(), static_cast<unsigned>(shown), digits);
    text += '.';
    text += fraction;
  }
  text += "+00:00";
  return text;
}

namespace {

bool digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Rfc3339Parts> parse_rfc3339_parts(std::string_view t) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must come before t[4]: the fixed positions up to 18 read from here on rely on
  // it.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day)) {
    return std::nullopt;
  }
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  Rfc3339Parts out;
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    size_t start = at;
    int64_t scale = 100000000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      out.fraction += nanoseconds((t[at] - '0') * scale);
      // After nine digits scale is 0, so further digits are consumed but add nothing; ".5" adds
      // 500,000,000 ns.
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  // Either form of offset must end the text exactly, so trailing characters or a missing offset
  // are refused.
  if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    out.offset = minutes(0);
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh, om;
    if (!digits(t, at + 1, 2, oh) || !digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    out.offset = minutes(oh * 60 + om) * (t[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Local time minus offset gives UTC: 12:00:00+02:00 becomes 10:00:00.
  out.utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - out.offset;
  return out;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t) {
  auto parts = parse_rfc3339_parts(t);
  if (!parts) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a time
  // outside that cannot be held and reads as none.
  constexpr int64_t kClockSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
          .count() -
      1;
  const int64_t secs = parts->utc.time_since_epoch().count();
  // The one second taken off the limit leaves room for the fraction added below, which is less
  // than a second.
  if (secs > kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          parts->utc.time_since_epoch() + parts->fraction));
}

}  // namespace nolm
