#pragma once
// OpenCode's session updates as agent events: streamed text and thinking
// blocks, tool calls (started once they leave "pending"), file edits,
// subagent tasks (also those that go on in a child session), compaction and
// retry notices, and each turn's end with its usage and context window. One
// mapper per OpenCode process, used only by its output reader; it never
// fails.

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

#include <nlohmann/json.hpp>

#include "harness/opencode/records.h"
#include "records/agent_event.h"

namespace nolm::opencode {

struct PendingToolCall {
  std::string name;
  ToolKind kind = ToolKind::Other;
};

// A task that went on in the background in a child session.
struct BackgroundChild {
  std::string call_id;
  std::string launch_text;
  std::string child_text;
  std::optional<std::string> child_message_id;
};

struct PendingBlock {
  std::string id;
  std::string text;
  records::BlockType kind;  // text or thinking
};

namespace input {
struct Update {
  OpenCodeUpdate update;
};
struct ChildUpdate {
  std::string child_session_id;
  OpenCodeUpdate update;
};
struct PromptDone {
  PromptResponse response;
};
struct PromptFailed {
  std::string message;
};
}  // namespace input
using OpenCodeMapperInput =
    std::variant<input::Update, input::ChildUpdate, input::PromptDone, input::PromptFailed>;

struct OpenCodeMapper {
  std::string session_id;
  std::shared_ptr<std::atomic<uint64_t>> event_counter;
  bool turn_started = false;
  std::optional<std::pair<uint64_t, uint64_t>> last_usage;  // used, size
  std::optional<PendingBlock> pending_block;
  std::optional<std::string> last_message_id;
  uint64_t block_counter = 0;
  std::map<std::string, PendingToolCall> pending_tool_calls;
  std::map<std::string, nlohmann::json> running_tool_calls;
  std::set<std::string> task_call_ids;
  std::map<std::string, BackgroundChild> background_children;

  // A turn runs and no tool call is open: the reader's quiet rule may end it.
  bool quiet_turn() const {
    return turn_started && pending_tool_calls.empty() && running_tool_calls.empty();
  }
};

OpenCodeMapper new_opencode_mapper(std::string session_id,
                                   std::shared_ptr<std::atomic<uint64_t>> event_counter);

using Events = std::vector<records::AgentEvent>;

Events map_opencode_input(OpenCodeMapper& mapper, OpenCodeMapperInput input);
Events map_opencode_update(OpenCodeMapper& mapper, OpenCodeUpdate update);
records::AgentEvent make_mapper_event(OpenCodeMapper& mapper, records::AgentEventPayload payload);
// turn_started and model_request_started when no turn runs yet; nothing
// otherwise.
Events begin_turn_if_needed(OpenCodeMapper& mapper);
// The open block's block_stop and its assistant_text or reasoning; nothing
// when no block is open.
Events flush_pending_block(OpenCodeMapper& mapper);

}  // namespace nolm::opencode
