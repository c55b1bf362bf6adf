/*
 * Folds the stored pair of effort and effort_above into one in-memory level and unfolds it again
 * for the file.
 */
#include "store/stored_effort.h"

#include "json/codec.h"

namespace nolm::store {

using records::Effort;
using records::SessionIndexItem;

std::optional<Effort> parse_effort(std::string_view word) {
  Effort level{};
  if (!json::Codec<Effort>::from_name(word, level)) return std::nullopt;
  return level;
}

void effort_from_stored(SessionIndexItem& item) {
  if (!item.effort_above) return;
  if (item.effort == Effort::Max) {
    // A word that does not parse stays beside max, so effort_to_stored can write it back
    // unchanged.
    if (auto level = parse_effort(*item.effort_above)) {
      item.effort = *level;
      item.effort_above.reset();
    }
    return;
  }
  // The level is not max here, so the word has nothing to qualify.
  item.effort_above.reset();
}

SessionIndexItem effort_to_stored(const SessionIndexItem& item) {
  SessionIndexItem stored = item;
  if (stored.effort == Effort::Ultra) {
    stored.effort = Effort::Max;
    stored.effort_above = "ultra";
  } else if (stored.effort_above &&
             (stored.effort != Effort::Max || parse_effort(*stored.effort_above))) {
    // A word survives only beside max and only when it does not parse.
    stored.effort_above.reset();
  }
  return stored;
}

bool needs_stored_form(const SessionIndexItem& item) {
  return item.effort == Effort::Ultra || item.effort_above.has_value();
}

}  // namespace nolm::store
