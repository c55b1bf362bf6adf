/*
 * Finds where each object of a JSON array begins and ends by pairing object_end, which scans one
 * object, with walk_array_objects, which checks what lies between them.
 */
#include "json/object_spans.h"

#include "json/utf8.h"

namespace nolm::json {

std::optional<size_t> object_end(std::string_view text, size_t i) {
  const size_t n = text.size();
  int depth = 0;
  while (i < n) {
    const char c = text[i++];
    if (c == '"') {
      for (;;) {
        if (i >= n) return std::nullopt;
        i += plain_string_run(text.data() + i, n - i);
        if (i >= n) return std::nullopt;
        if (text[i] == '"') break;
        // An escape takes two bytes, so an escaped quote does not close the string; a step past
        // the end is caught before n - i is computed.
        i += text[i] == '\\' ? 2 : 1;
      }
      ++i;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxSpanDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

std::optional<ObjectSpans> object_spans(std::string_view text) {
  ObjectSpans spans;
  bool whole = walk_array_objects(text, [&](size_t at) {
    auto end = object_end(text, at);
    if (end) spans.emplace_back(at, *end - at);
    return end;
  });
  if (!whole) return std::nullopt;
  return spans;
}

}  // namespace nolm::json
