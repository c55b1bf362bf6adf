#pragma once
// fx's session updates and prompt replies as agent events. One mapper per fx
// process, kept by its output reader and used one input at a time: it streams
// text and thought blocks, follows tool calls, subagents and the context
// window, and ends each turn when fx answers the prompt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/fx/records.h"
#include "records/agent_event.h"

namespace nolm::fx {

using EventCounter = std::shared_ptr<std::atomic<uint64_t>>;

namespace input {
struct Update {
  SessionUpdate update;
};
struct PromptDone {
  PromptResponse response;
};
struct PromptFailed {
  std::string text;
};
}  // namespace input

using FxInput = std::variant<input::Update, input::PromptDone, input::PromptFailed>;

struct FxMapper {
  enum class StreamKind : uint8_t { Message, Thought };
  struct Stream {
    std::string id;
    std::string text;
    StreamKind kind = StreamKind::Message;
  };
  struct Compaction {
    std::optional<uint64_t> tokens_before;
    std::chrono::steady_clock::time_point started;
  };
  struct SubagentRun {
    std::string description;
    std::optional<std::string> agent;
    bool running = false;
  };

  std::string session_id;
  EventCounter event_seq;
  std::optional<Stream> open_stream;
  bool turn_started = false;
  uint64_t thought_counter = 0;
  std::optional<Compaction> pending_compaction;
  std::optional<records::ContextWindow> context_window;
  std::map<std::string, std::string> call_output;
  std::set<std::string> shell_calls;
  std::set<std::string> suppressed_messages;
  std::map<std::string, SubagentRun> subagents;   // by the spawning call's id
  std::map<std::string, std::string> stop_calls;  // call id to agent name
};

FxMapper new_fx_mapper(std::string session_id, EventCounter event_seq);

std::vector<records::AgentEvent> map_fx_input(FxMapper& mapper, const FxInput& input);
// A manual compaction under way: opens the turn if needed and reports it once.
std::vector<records::AgentEvent> begin_fx_compaction(FxMapper& mapper,
                                                     std::optional<uint64_t> tokens_before);

// The pieces of a turn's end, in the order it emits them.
void close_fx_block(FxMapper& mapper, std::vector<records::AgentEvent>& out);
void finish_fx_compaction(FxMapper& mapper, bool failed, std::vector<records::AgentEvent>& out);
void close_fx_turn(FxMapper& mapper, records::TurnCompleted completed,
                   std::vector<records::AgentEvent>& out);
// What a prompt's reply or failure completes the turn with.
records::TurnCompleted fx_turn_done(const PromptResponse& response,
                                    const std::optional<records::ContextWindow>& window);
records::TurnCompleted fx_turn_failed(std::string_view text,
                                      const std::optional<records::ContextWindow>& window);

// Notes fx writes into its answer stream that are not shown.
bool is_fx_context_note(std::string_view text);
// The "input" of a tool call: always an object.
nlohmann::json fx_tool_input(const std::optional<nlohmann::json>& raw_input, ToolKind kind);

// The task a "subagent" call hands over: the request's "task", or the
// "message" of a "message" action, trimmed; none makes no spawn.
std::optional<std::string> subagent_task_text(const nlohmann::json& input);
// A finished call's output with fx's known wrappers taken off.
std::string fx_result_text(std::string_view output);

}  // namespace nolm::fx
