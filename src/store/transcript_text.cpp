/*
 * Goes through the events once in order, counting replies and keeping a view of the latest visible
 * message; only that one is then flattened and cut.
 */
#include "store/transcript_text.h"

#include "base/unicode.h"
#include "base/visible_text.h"

namespace nolm::store {

namespace {

constexpr size_t kPreviewChars = 200;

std::string one_line(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// The byte length of the first `chars` code points.
size_t prefix_of(std::string_view text, size_t chars) {
  size_t at = 0;
  for (size_t n = 0; at < text.size() && n < chars; ++n) {
    // Steps over a lead byte and then its continuation bytes, so "é" (C3 A9) counts once.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

}  // namespace

TranscriptPreview render_transcript_text(const std::vector<records::AgentEvent>& events) {
  TranscriptPreview out;
  std::optional<std::string_view> newest;
  for (const auto& event : events) {
    // Subagent events neither count as replies nor supply the preview.
    if (event.subagent) continue;
    if (const auto* said = std::get_if<records::AssistantText>(&event.payload)) {
      if (!has_visible_text(said->text)) continue;
      ++out.replies;
      newest = said->text;
    } else if (const auto* user = std::get_if<records::UserMessage>(&event.payload)) {
      if (has_visible_text(user->text)) newest = user->text;
    }
  }
  if (!newest) return out;
  std::string line = one_line(*newest);
  // Measured after white space is folded, so long runs do not use up the limit. Exactly 200 code
  // points stay whole, without the ellipsis.
  if (size_t cut = prefix_of(line, kPreviewChars); cut < line.size()) {
    line.resize(cut);
    line += "…";
  }
  out.text = std::move(line);
  return out;
}

}  // namespace nolm::store
