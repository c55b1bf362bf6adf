#pragma once
// The answer of the interface command bot_learned_diff: one change a bot
// learned, as the file's text before and after it.

#include <string>

#include "json/codec.h"

namespace nolm::bots {

struct LearnedDiff {
  std::string path;
  std::string before;
  std::string after;
};
NOLM_JSON_RECORD(LearnedDiff, "LearnedDiff", field("path", &LearnedDiff::path),
                 field("before", &LearnedDiff::before), field("after", &LearnedDiff::after))

}  // namespace nolm::bots
