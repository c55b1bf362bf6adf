#pragma once
// UTF-8 decoding shared by the reader, the writer and the error texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nolm::json {

using nolm::kReplacementUtf8;
using nolm::utf8_step;
using nolm::Utf8Step;

#if defined(__SSE2__)
// The bytes of `v` a JSON string may not hold as they are: '"', '\\',
// controls, and (compared signed) every byte from 0x80 up.
inline int string_stops(__m128i v) {
  // One signed comparison takes controls, '"' and the high bytes at once:
  // with bit 1 flipped, '"' (0x22) is the only printable byte below 0x21.
  const __m128i low = _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x21));
  return _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}
#endif

// How many bytes from `p` a JSON string may hold as they are: printable
// ASCII other than '"' and '\\'. Thirty-two bytes are judged at a time (two
// blocks of sixteen), so a run of some twenty bytes takes one step.
inline size_t plain_string_run(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    const int low = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    const int high = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    if (const unsigned mask = static_cast<unsigned>(low) | (static_cast<unsigned>(high) << 16))
      return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  if (i + 16 <= n) {
    if (const int mask = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
      return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
  // The last few bytes in one block that ends with the text's last byte.
  if (i < n && n >= 16) {
    const unsigned mask = static_cast<unsigned>(string_stops(
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)))) >>
                          (16 - (n - i));
    return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// The bytes of the 64 at `p` that a JSON string may not hold as they are
// (as plain_string_run judges them), one bit each, the first lowest.
inline uint64_t string_stops64(const char* p) {
  uint64_t mask = 0;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |= static_cast<uint64_t>(static_cast<unsigned>(string_stops(v))) << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') mask |= uint64_t{1} << k;
  }
#endif
  return mask;
}

// The same for the 32 bytes at `p`.
inline uint32_t string_stops32(const char* p) {
#if defined(__SSE2__)
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  return static_cast<uint32_t>(string_stops(low)) |
         (static_cast<uint32_t>(string_stops(high)) << 16);
#else
  uint32_t mask = 0;
  for (int k = 0; k < 32; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') mask |= uint32_t{1} << k;
  }
  return mask;
#endif
}

}  // namespace nolm::json
