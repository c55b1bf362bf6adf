/*
 * Turns single command-line words into numbers, shape checks and short text. The number parsers
 * strip an optional sign themselves and then require all_digits, so a second sign, a space or
 * trailing text is refused. Failures carry ready-made text for the user.
 */
#include "cli/values.h"

#include <charconv>

#include "base/unicode.h"

namespace nolm::cli {

namespace {

bool all_digits(std::string_view s) {
  // Refusing the empty string is what makes a lone "+", "-" or "#" fail in the parsers.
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
    // One past INT32_MAX is let through because "-2147483648" has that magnitude; the range check
    // below still refuses it unsigned. Stopping here also keeps a long digit string from
    // overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) fits = false;
  }
  if (negative) value = -value;
  if (!fits || value > INT32_MAX || value < INT32_MIN) {
    return std::unexpected(std::string(word) + " is not a tab id; `nolm browser tab` lists them");
  }
  return static_cast<int32_t>(value);
}

// Consumes the word from the caller's queue, so successive calls read successive arguments.
Result<std::string> next_word(std::deque<std::string>& words, std::string_view usage) {
  if (words.empty()) return std::unexpected(std::string(usage));
  std::string word = std::move(words.front());
  words.pop_front();
  return word;
}

Result<uint32_t> next_viewport_number(std::deque<std::string>& words) {
  static constexpr std::string_view kUsage = "set viewport <width> <height>";
  // The word is gone from the queue even when it then fails to parse.
  auto word = next_word(words, kUsage);
  if (!word) return std::unexpected(word.error());
  std::string_view digits = *word;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t value = 0;
  if (!all_digits(digits)) return std::unexpected(std::string(kUsage));
  // Reports overflow through ec: 4294967295 is accepted, 4294967296 gives the usage text.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string(kUsage));
  }
  return value;
}

Result<uint64_t> parse_issue_number(std::string_view word) {
  std::string_view digits = word;
  while (digits.starts_with('#')) digits.remove_prefix(1);
  // The sign is looked for after the "#" marks, so "##+12" gives 12 while "+#12" fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!all_digits(digits) || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("\"" + std::string(word) + "\" is not an issue number");
  }
  return value;
}

bool has_session_id_shape(std::string_view word) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 hyphens. This check keeps every word[at] below within bounds.
  if (word.size() != 36) return false;
  size_t at = 0;
  for (size_t group : kGroups) {
    // No hyphen precedes the first group; the others are expected at offsets 8, 13, 18 and 23.
    if (at > 0) {
      if (word[at] != '-') return false;
      ++at;
    }
    for (size_t i = 0; i < group; ++i, ++at) {
      char c = word[at];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
  }
  return true;
}

std::string_view first_line(std::string_view prompt) {
  // Trimming first skips leading blank lines: "\n\nFix it\r\nmore" gives "Fix it". The result is a
  // view, so the prompt's text must outlive it.
  std::string_view line = trim_white_space(prompt);
  if (auto end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

}  // namespace nolm::cli
