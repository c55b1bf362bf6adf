#pragma once
// Stepping through UTF-8 text the way every reader and writer here does: an
// ill-formed maximal subpart counts as one U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nolm {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One step through UTF-8 text: a well-formed character, or an ill-formed
// maximal subpart (at least one byte) that stands for one U+FFFD.
struct Utf8Step {
  char32_t code_point;  // U+FFFD when not valid
  uint8_t length;
  bool valid;
};

inline Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  int length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= n) return {0xFFFD, static_cast<uint8_t>(k), false};
    const unsigned char b = p[i + k];
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0xFFFD, static_cast<uint8_t>(k), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<uint8_t>(length), true};
}

}  // namespace nolm
