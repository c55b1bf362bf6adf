#pragma once
// grok's session updates, the answer to a turn's "session/prompt" and the
// failure of a turn, mapped into agent events: streamed text and reasoning
// blocks, tool calls, background tasks and subagents, compaction, and the
// turn's start and end with its usage. One mapper per grok process, used by
// its output reader alone.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "harness/grok/records.h"
#include "records/agent_event.h"

namespace nolm::grok {

inline constexpr uint64_t kDefaultContextWindow = 256000;

struct GrokMapper {
  enum class BlockKind : uint8_t { Text, Thinking };
  struct OpenBlock {
    std::string id;
    std::string text;
    BlockKind kind = BlockKind::Text;
  };

  std::string session_id;
  std::shared_ptr<std::atomic<uint64_t>> event_seq;
  uint64_t context_window = kDefaultContextWindow;
  std::optional<std::pair<uint64_t, uint64_t>> context_usage;  // (used, window)
  std::optional<OpenBlock> open_block;
  uint64_t block_counter = 0;
  bool turn_open = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> pending_spawns;
  std::map<std::string, std::string> last_outputs;
  std::map<std::string, std::string> subagent_ids;
  std::set<std::string> seen_tasks;
};

GrokMapper new_grok_mapper(std::string session_id, std::shared_ptr<std::atomic<uint64_t>> event_seq,
                           uint64_t context_window);

namespace input {
struct Update {
  GrokUpdate update;
};
struct PromptFinished {
  PromptResponse response;
};
struct PromptFailed {
  std::string message;
};
}  // namespace input
using GrokMapperInput = std::variant<input::Update, input::PromptFinished, input::PromptFailed>;

std::vector<records::AgentEvent> map_grok_input(GrokMapper& mapper, GrokMapperInput in);

// One event with the mapper's session and the next number, for the events
// the output reader makes itself.
records::AgentEvent grok_event(GrokMapper& mapper, records::AgentEventPayload payload);

// Whether a failed turn's text says the user is not signed in to grok.
bool grok_auth_failure(std::string_view text);

}  // namespace nolm::grok
