#pragma once
// One-line log records on standard error (the headless server points
// standard error at its log file). Each line goes out in one write so lines
// of concurrent tasks never interleave.

#include <string>
#include <string_view>

namespace nolm {

void log_line(std::string_view line);

// Outside text (request lines, names, paths, peers' messages) made safe to
// put into a log line: control characters (C0, DEL, C1) and the line and
// paragraph separators become escapes ("\n", "\r", "\t", "\u{1b}",
// "\u{2028}"), a backslash becomes "\\", and ill-formed UTF-8 becomes
// U+FFFD, so such text can neither end a line nor forge one.
std::string log_safe(std::string_view outside);

}  // namespace nolm
