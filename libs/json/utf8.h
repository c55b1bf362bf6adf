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

// How many bytes from `p` a JSON string may hold as they are: printable
// ASCII other than '"' and '\\'. Sixteen bytes are judged at a time.
inline size_t plain_string_run(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 up compare below the space too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop))
      return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  // The last few bytes in one block that ends with the text's last byte.
  if (i < n && n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop)) >> (16 - (n - i));
    return mask ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// Copies the 16 bytes at `src` to `dst` and gives how many of them, from the
// first, a JSON string may hold as they are (16 when all may).
inline size_t plain_block(const char* src, char* dst) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  const int mask = _mm_movemask_epi8(stop);
  return mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
#else
  __builtin_memcpy(dst, src, 16);
  return plain_string_run(src, 16);
#endif
}

}  // namespace nolm::json
