/*
 * Turns a byte stream into parsed messages, one per line. The read loop cuts the input at line
 * feeds, carries a partial line over to the next read, and passes each finished line to the
 * parser; the callback runs on the calling thread before more is read. Unknown verbs come out as
 * an empty result and bad JSON as an error value, so neither stops the loop.
 */
#include "server/parent_lines.h"

#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/unicode.h"

namespace nolm::devaze {

std::expected<Waiting, std::string> read_waiting(std::string_view text) {
  auto read = json::from_str<Waiting>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

ParentLine parse_parent_line(std::string_view raw) {
  std::string_view line = trim_white_space(raw);
  auto space = line.find(' ');
  if (space == std::string_view::npos) {
    if (line == "prefs") return PrefsLine{};
    return std::monostate{};
  }
  std::string_view verb = line.substr(0, space);
  // Only the first space splits, so spaces inside the JSON survive.
  std::string_view rest = line.substr(space + 1);
  if (verb == "done") {
    std::string_view id = trim_white_space(rest);
    if (id.empty()) return std::monostate{};
    // The missing note tells a done line from a waiting line, whose note is always set, even when
    // blank.
    return WaitingUpdate{std::string(id), std::nullopt, {}};
  }
  if (verb == "waiting") {
    auto waiting = read_waiting(rest);
    if (!waiting) return Unreadable{waiting.error()};
    return WaitingUpdate{std::move(waiting->id), std::move(waiting->note),
                         std::move(waiting->rows)};
  }
  return std::monostate{};
}

void read_parent_line_loop(int fd, const std::function<void(ParentLine)>& on_line) {
  std::string line;
  bool overlong = false;
  char buffer[1 << 16];
  // False when the line ends the input (not UTF-8).
  auto finish = [&]() -> bool {
    if (overlong) {
      std::string error = "the line is longer than 1 MiB";
      log_line("[devaze] unreadable waiting line: " + error);
      on_line(Unreadable{std::move(error)});
    } else {
      if (!is_valid_utf8(line)) return false;
      ParentLine parsed = parse_parent_line(line);
      if (auto* bad = std::get_if<Unreadable>(&parsed))
        log_line("[devaze] unreadable waiting line: " + log_safe(bad->error));
      on_line(std::move(parsed));
    }
    line.clear();
    overlong = false;
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto end = chunk.find('\n');
      std::string_view part = chunk.substr(0, end);
      if (!overlong) {
        // The limit leaves out the line feed: 1048576 bytes still pass, one more drops the text,
        // and the rest is skipped up to the next line feed.
        if (line.size() + part.size() > kParentLineLimit) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!finish()) return;
    }
  }
  // A last line without a line feed still counts.
  if (!line.empty() || overlong) finish();
}

}  // namespace nolm::devaze
