#pragma once
// Line-by-line reading of the short texts bots take names and roles from.

#include <cstddef>
#include <string_view>

namespace nolm::bots {

// The text up to the next "\n" (or the end), which `text` then moves past.
inline std::string_view take_line(std::string_view& text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

// Byte length of the first `count` characters of UTF-8 text.
inline size_t prefix_bytes(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return i;
    ++chars;
  }
  return text.size();
}

}  // namespace nolm::bots
