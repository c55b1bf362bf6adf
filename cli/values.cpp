#include "cli/values.h"

#include <charconv>

namespace nolm::cli {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<int32_t> parse_tab_id(std::string_view word) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  bool fits = all_digits(digits);
  for (size_t i = 0; fits && i < digits.size(); ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > int64_t{INT32_MAX} + 1) fits = false;
  }
  if (negative) value = -value;
  if (!fits || value > INT32_MAX || value < INT32_MIN) {
    return std::unexpected(std::string(word) + " is not a tab id; `nolm browser tab` lists them");
  }
  return static_cast<int32_t>(value);
}

Result<std::string> next_word(std::deque<std::string>& words, std::string_view usage) {
  if (words.empty()) return std::unexpected(std::string(usage));
  std::string word = std::move(words.front());
  words.pop_front();
  return word;
}

Result<uint32_t> next_viewport_number(std::deque<std::string>& words) {
  static constexpr std::string_view kUsage = "set viewport <width> <height>";
  auto word = next_word(words, kUsage);
  if (!word) return std::unexpected(word.error());
  std::string_view digits = *word;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t value = 0;
  if (!all_digits(digits)) return std::unexpected(std::string(kUsage));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string(kUsage));
  }
  return value;
}

}  // namespace nolm::cli
