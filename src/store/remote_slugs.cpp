#include "store/remote_slugs.h"

#include "base/unicode.h"
#include "git/remote_urls.h"
#include "store/utf8_internal.h"

namespace nolm::store {

namespace {

// The first two pieces of a line cut at runs of Unicode white space.
std::vector<std::string_view> first_two_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < line.size() && pieces.size() < 2) {
    size_t next = pos;
    char32_t c = detail::decode_utf8(line, next);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (pieces.size() < 2 && start != std::string_view::npos) pieces.push_back(line.substr(start));
  return pieces;
}

}  // namespace

std::vector<RemoteSlug> parse_remote_slugs(std::string_view output) {
  std::vector<RemoteSlug> pairs;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // A carriage return before the line feed is white space, so the cut
    // below drops it with the rest.
    auto pieces = first_two_pieces(line);
    if (pieces.size() < 2) continue;
    pairs.push_back(RemoteSlug{pieces[0], git::repo_slug_from_remote(pieces[1])});
  }
  return pairs;
}

}  // namespace nolm::store
