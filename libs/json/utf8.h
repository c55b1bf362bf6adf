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
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return _mm_movemask_epi8(stop);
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

// Copies the 16 bytes at `src` to `dst` and gives how many of them, from the
// first, a JSON string may hold as they are (16 when all may).
inline size_t plain_block(const char* src, char* dst) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  const int mask = string_stops(v);
  return mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
#else
  __builtin_memcpy(dst, src, 16);
  return plain_string_run(src, 16);
#endif
}

// The same for 32 bytes (32 when all may).
inline size_t plain_block32(const char* src, char* dst) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
  const unsigned mask =
      static_cast<unsigned>(string_stops(a)) | (static_cast<unsigned>(string_stops(b)) << 16);
  return mask ? static_cast<size_t>(__builtin_ctz(mask)) : 32;
#else
  __builtin_memcpy(dst, src, 32);
  return plain_string_run(src, 32);
#endif
}

}  // namespace nolm::json
