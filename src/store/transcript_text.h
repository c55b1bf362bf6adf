#pragma once
// The preview a chat list shows under a chat, from the events of its last
// turns. Least form: the newest message on one line, and the count of the
// agent's replies among those events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/agent_event.h"

namespace nolm::store {

struct TranscriptPreview {
  // The newest top-level message with visible text (the agent's or one that
  // came in), white space runs made one blank, at most 200 characters and
  // "…"; none when the events hold no such message.
  std::optional<std::string> text;
  // Top-level agent texts with visible text among the events.
  uint32_t replies = 0;
};
TranscriptPreview render_transcript_text(const std::vector<records::AgentEvent>& events);

}  // namespace nolm::store
