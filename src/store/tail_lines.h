#pragma once
// Walking the lines of a tail scan's bytes from the last to the first (private
// to the store). The walk remembers where it stopped: the bytes of the next
// pass only grow at the front, so the lines it has passed are not looked at
// again and the first line, skipped as possibly partial, is taken up whole.

#include <cstddef>
#include <optional>
#include <string_view>

namespace nolm::store::detail {

class BackwardLines {
 public:
  // Calls visit(line, begin, end) for each line not yet visited, newest
  // first, where [begin, end) is the line without its line feed; the first
  // cut it gives ends the walk. The first line is visited only when the
  // bytes begin at the start of the file.
  template <class Visit>
  std::optional<size_t> walk(std::string_view bytes, bool at_start, Visit&& visit) {
    while (true) {
      size_t end = bytes.size() - from_back_;
      size_t lf = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
      size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
      if (begin == 0 && !at_start) return std::nullopt;
      if (auto cut = visit(bytes.substr(begin, end - begin), begin, end)) return cut;
      if (begin == 0) return std::nullopt;
      from_back_ = bytes.size() - (begin - 1);
    }
  }

 private:
  size_t from_back_ = 0;  // distance of the next line's end from the bytes' end
};

}  // namespace nolm::store::detail
