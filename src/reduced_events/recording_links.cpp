/*
 * Picks recording paths out of free text. words_of splits the text, and recording_links then trims
 * each word to its path, checks the prefix and the folder/file shape, and drops repeats. All
 * results are views, so the text must outlive them.
 */
#include "reduced_events/recording_links.h"

#include <array>

#include "base/unicode.h"

namespace nolm::files {
namespace {

constexpr std::array<std::string_view, 3> kExtensions = {".mp4", ".png", ".jpg"};
constexpr std::array<std::string_view, 2> kPrefixes = {"/browser/recordings/",
                                                       "/browser-dev/recordings/"};
constexpr std::string_view kDelimiters = "\"'`()<>";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Words between delimiters: Unicode white space and the seven ASCII marks.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view piece : split_white_space(text)) {
    std::size_t start = 0;
    // Runs one step past the end so that the last word is pushed too; the i > start test drops the
    // empty words between adjoining delimiters.
    for (std::size_t i = 0; i <= piece.size(); ++i) {
      if (i < piece.size() && kDelimiters.find(piece[i]) == std::string_view::npos) continue;
      if (i > start) words.push_back(piece.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

}  // namespace

std::vector<RecordingLink> recording_links(std::string_view text) {
  std::vector<RecordingLink> out;
  for (std::string_view word : words_of(text)) {
    auto start = word.find('/');
    if (start == std::string_view::npos) continue;
    std::size_t end = std::string_view::npos;
    for (std::string_view ext : kExtensions) {
      auto at = word.rfind(ext);
      if (at == std::string_view::npos) continue;
      if (end == std::string_view::npos || at + ext.size() > end) end = at + ext.size();
    }
    // In "a.mp4b/x" the slash is at 6 but the extension ends at 5; end - start would wrap around.
    if (end == std::string_view::npos || start > end || end > word.size()) continue;
    if (end < word.size() && is_continuation(static_cast<unsigned char>(word[end]))) continue;
    std::string_view link = word.substr(start, end - start);
    std::string_view rest;
    bool found = false;
    for (std::string_view prefix : kPrefixes) {
      auto at = link.find(prefix);
      if (at == std::string_view::npos) continue;
      rest = link.substr(at + prefix.size());
      found = true;
      break;
    }
    if (!found) continue;
    auto slash = rest.find('/');
    // Exactly one slash may follow the prefix: "f/a.mp4" passes, "f/sub/a.mp4" does not, nor does
    // a folder or file name with a leading dot.
    if (slash == std::string_view::npos || slash == 0 || rest.starts_with('.')) continue;
    std::string_view file = rest.substr(slash + 1);
    if (file.empty() || file.starts_with('.') || file.find('/') != std::string_view::npos) continue;
    bool seen = false;
    for (const auto& r : out) seen = seen || r.link == link;
    if (!seen) out.push_back({link, rest.substr(0, slash), file});
  }
  return out;
}

}  // namespace nolm::files
