#pragma once
// How every reader of a session log reads one line: the line as a whole, or,
// when that fails, from a later event start on the same line (the stump of a
// torn append followed by a whole event).

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nolm::store {

// The bytes every written event begins with.
inline constexpr std::string_view kEventStart = "{\"id\":\"";

// `read` takes a text and returns an expected record; the record, or none
// when neither the line nor any later event start in it reads.
template <class Read>
auto read_log_line(std::string_view line, Read&& read)
    -> std::optional<typename std::invoke_result_t<Read&, std::string_view>::value_type> {
  if (auto whole = read(line)) return std::move(*whole);
  for (size_t at = line.find(kEventStart, 1); at != std::string_view::npos;
       at = line.find(kEventStart, at + 1)) {
    if (auto rest = read(line.substr(at))) return std::move(*rest);
  }
  return std::nullopt;
}

}  // namespace nolm::store
