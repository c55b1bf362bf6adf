#pragma once
// UTF-8 decoding for the store's text helpers. Private to the store.

#include <cstddef>
#include <string_view>

namespace nolm::store::detail {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character starting at `pos`, which moves past it. A byte that does not
// start a well-formed sequence is taken alone, as U+FFFD.
inline char32_t decode_utf8(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 1) {
    ++pos;
    return lead;
  }
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return U'\uFFFD';
  }
  char32_t c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(pos + i))) {
      ++pos;
      return U'\uFFFD';
    }
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  pos += length;
  return c;
}

}  // namespace nolm::store::detail
