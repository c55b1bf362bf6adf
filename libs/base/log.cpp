/*
 * Writes log lines straight to the standard error descriptor, and separately escapes outside text.
 * log_line escapes nothing itself, so callers pass such text through log_safe first.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/unicode.h"

namespace nolm {

void log_line(std::string_view line) {
  std::string out(line);
  // Added before writing, so the line and its end go out together.
  out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A signal cut the call short before anything was written: try again. Any other error drops
      // the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string log_safe(std::string_view outside) {
  // Repaired first, so the multi-byte checks below look at well-formed sequences.
  std::string text = is_valid_utf8(outside) ? std::string(outside) : utf8_lossy(outside);
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", code);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      // Doubled so that a backslash and "n" in the text differ from an escaped line end.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      escape(static_cast<unsigned char>(text[i + 1]));  // C1: U+0080..U+009F
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      escape(text[i + 2] == '\xa8' ? 0x2028u : 0x2029u);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace nolm
