#include "overlay/timestamp.h"

namespace nolm::devaze {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A fixed-width signed field: all digits, or a sign followed by digits.
std::optional<int64_t> field(std::string_view text, size_t at, size_t width) {
  if (at + width > text.size()) return std::nullopt;
  std::string_view s = text.substr(at, width);
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds east of UTC, none when the zone cannot be read.
std::optional<int64_t> zone_offset(std::string_view text) {
  size_t i = 19;
  if (i == text.size()) return 0;
  if (text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == text.size()) return 0;
  }
  char c = text[i];
  if (c == 'Z' || c == 'z') return 0;
  if (c != '+' && c != '-') return std::nullopt;
  size_t rest = text.size() - (i + 1);
  if (rest < 4) return std::nullopt;
  auto hours = field(text, i + 1, 2);
  auto minutes = field(text, rest == 4 ? i + 3 : i + 4, 2);
  if (!hours || !minutes) return std::nullopt;
  int64_t offset = *hours * 3600 + *minutes * 60;
  return c == '+' ? offset : -offset;
}

}  // namespace

std::optional<int64_t> parse_timestamp(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || (text[10] != 'T' && text[10] != ' ')) {
    return std::nullopt;
  }
  auto year = field(text, 0, 4);
  auto month = field(text, 5, 2);
  auto day = field(text, 8, 2);
  auto hour = field(text, 11, 2);
  auto minute = field(text, 14, 2);
  auto second = field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  auto offset = zone_offset(text);
  if (!offset) return std::nullopt;
  // Days from the civil date, the year counted from March; no field's range
  // is checked, so a thirteenth month counts on arithmetically.
  int64_t y = *month < 3 ? *year - 1 : *year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - 400 * era;
  int64_t shifted = (int64_t(uint8_t(*month)) + 9) % 12;
  int64_t doy = (153 * shifted + 2) / 5 + *day - 1;
  int64_t days = 146097 * era + 365 * yoe + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset;
}

}  // namespace nolm::devaze
