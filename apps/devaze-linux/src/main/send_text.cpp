/*
 * Turns sent pieces into the prompt and attachment list, or into plain text for the clipboard, and
 * writes the send's time. Both texts go through one joiner and so share spacing and order,
 * differing only in how a file is shown. The time is built digit by digit from a UTC instant and
 * an offset, which keeps the formatting free of the locale and the clock.
 */
#include <ctime>
#include <filesystem>

#include "base/unicode.h"
#include "draft/composer_draft.h"
#include "main/send.h"

namespace nolm::devaze {

namespace {

// Parts are trimmed before the empty check, so " a ", "  " and "b" give "a b" with no double
// space.
std::string join_trimmed(const std::vector<std::string>& parts, std::string_view typed) {
  std::string out;
  auto add = [&](std::string_view part) {
    part = trim_white_space(part);
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
  };
  for (const auto& p : parts) add(p);
  add(typed);
  return out;
}

// A path ending in a slash has no file name, so "/tmp/" is shown whole as "[/tmp/]".
std::string file_label(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = path;
  return "[" + name + "]";
}

// Writes the last two digits, 7 as "07"; the value must not be negative.
void two_digits(std::string& out, long value) {
  out += char('0' + value / 10 % 10);
  out += char('0' + value % 10);
}

}  // namespace

// Images have their own count, while attachment_paths holds every file in piece order. If both
// pictures count as shown images, "fix", a.png, notes.txt, b.png and typed "now" give "fix [Image
// 1] [notes.txt] [Image 2] now".
AssembledPrompt assemble_prompt(const std::vector<SentPiece>& pieces, std::string_view typed) {
  AssembledPrompt out;
  std::vector<std::string> labels;
  int images = 0;
  for (const SentPiece& piece : pieces) {
    if (!piece.path) {
      labels.push_back(piece.text);
      continue;
    }
    out.attachment_paths.push_back(*piece.path);
    if (is_shown_image(*piece.path)) {
      labels.push_back("[Image " + std::to_string(++images) + "]");
    } else {
      labels.push_back(file_label(*piece.path));
    }
  }
  out.prompt = join_trimmed(labels, typed);
  return out;
}

std::string clipboard_text(const std::vector<SentPiece>& pieces, std::string_view typed) {
  std::vector<std::string> parts;
  for (const SentPiece& piece : pieces) parts.push_back(piece.path ? *piece.path : piece.text);
  return join_trimmed(parts, typed);
}

std::string format_sent_at(std::chrono::sys_time<std::chrono::nanoseconds> time,
                           std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto local = time + offset;
  // Floor, not truncation, keeps the time of day from going negative before 1970.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{local - day};
  std::string out;
  const int y = int(date.year());
  out += std::to_string(y / 1000 % 10) + std::to_string(y / 100 % 10) +
         std::to_string(y / 10 % 10) + std::to_string(y % 10);
  out += '-';
  two_digits(out, long(unsigned(date.month())));
  out += '-';
  two_digits(out, long(unsigned(date.day())));
  out += 'T';
  two_digits(out, clock.hours().count());
  out += ':';
  two_digits(out, clock.minutes().count());
  out += ':';
  two_digits(out, clock.seconds().count());
  const long long nanos = clock.subseconds().count();
  if (nanos != 0) {
    // 120000000 ns gives ".120"; 1500000 ns isn't whole milliseconds, so it gives ".001500".
    // Filling from the right keeps the leading zeros.
    const int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    long long shown = digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos;
    std::string fraction(size_t(digits), '0');
    for (int i = digits - 1; i >= 0; --i, shown /= 10) fraction[size_t(i)] = char('0' + shown % 10);
    out += '.' + fraction;
  }
  // The sign is split off first because two_digits needs positive values: -12600 seconds is -210
  // minutes, written "-03:30".
  const long total = long(offset.count() / 60);
  const long minutes = total < 0 ? -total : total;
  out += total < 0 ? '-' : '+';
  two_digits(out, minutes / 60);
  out += ':';
  two_digits(out, minutes % 60);
  return out;
}

std::string sent_at_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Stays 0 if the local time can't be had, so the result is then correct UTC marked "+00:00".
  long offset = 0;
  if (::localtime_r(&t, &tm)) offset = tm.tm_gmtoff;
  return format_sent_at(std::chrono::time_point_cast<std::chrono::nanoseconds>(now),
                        std::chrono::seconds(offset));
}

}  // namespace nolm::devaze
