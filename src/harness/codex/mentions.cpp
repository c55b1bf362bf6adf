/*
 * The text is lower-cased once, then searched for each pattern as a plain substring, so a phrase
 * also matches inside longer words.
 */
#include "harness/codex/mentions.h"

#include <string>

#include "base/unicode.h"

namespace nolm::codex {

bool text_mentions_any(std::string_view text, std::span<const std::string_view> patterns) {
  if (patterns.empty()) return false;
  const std::string lower = to_lower_unicode(text);
  for (auto pattern : patterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace nolm::codex
