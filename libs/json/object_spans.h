#pragma once
// The bytes of each object in a JSON array, found without parsing: the scan
// tracks only strings and depth, so a reader can tell an entry whose bytes it
// has seen before from one it must parse. It checks no more of the grammar
// than it needs to find the ends; a text it takes may still fail the parse,
// which words every fault.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nolm::json {

// Each object's offset and length in the text, in array order.
using ObjectSpans = std::vector<std::pair<size_t, size_t>>;

// Objects nested deeper than this are not scanned; the caller then parses
// the whole text, whose nesting limit counts the array too.
inline constexpr int kMaxSpanDepth = 64;

inline bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Just past the end of the object that starts at `i`, tracking only strings
// and depth. None when the text ends first or the object nests too deep.
std::optional<size_t> object_end(std::string_view text, size_t i);

// Walks a text that is an array of objects, with JSON white space around
// and between, calling `entry(at)` at the start of each object for the
// offset just past its end (none: the walk stops). False for any other
// text.
template <class Entry>
bool walk_array_objects(std::string_view text, Entry&& entry) {
  const size_t n = text.size();
  size_t i = 0;
  auto skip_space = [&] {
    while (i < n && is_json_space(text[i])) ++i;
  };
  skip_space();
  if (i == n || text[i] != '[') return false;
  ++i;
  skip_space();
  if (i < n && text[i] == ']') {
    ++i;
    skip_space();
    return i == n;
  }
  for (;;) {
    if (i == n || text[i] != '{') return false;
    std::optional<size_t> end = entry(i);
    if (!end) return false;
    i = *end;
    skip_space();
    if (i == n) return false;
    if (text[i] == ']') {
      ++i;
      skip_space();
      return i == n;
    }
    if (text[i] != ',') return false;
    ++i;
    skip_space();
  }
}

// Each object's bytes in a text that is an array of objects; none for any
// other text.
std::optional<ObjectSpans> object_spans(std::string_view text);

}  // namespace nolm::json
