#pragma once
// What "bot_previews" answers for each bot chat asked about.

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.h"

namespace nolm::bots {

struct BotPreview {
  std::optional<std::string> text;
  uint32_t replies = 0;
  bool plain = false;
  friend bool operator==(const BotPreview&, const BotPreview&) = default;
};
NOLM_JSON_RECORD(BotPreview, "BotPreview", field("text", &BotPreview::text),
                 field("replies", &BotPreview::replies), field("plain", &BotPreview::plain))

}  // namespace nolm::bots
