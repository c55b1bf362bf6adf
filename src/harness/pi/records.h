/*
 * Maps pi's JSON onto plain C++ values by pairing each struct with a NOLM_JSON_RECORD that ties
 * its members to pi's key names. The records nest: content blocks sit inside assistant messages,
 * messages and streaming steps sit inside events, and PiEvent covers one whole output line. A
 * member marked kDefault falls back to its initial value when the key is absent, a std::optional
 * one stays empty, and the remaining ones must be present. In each union the tags stand in the
 * same order as the variant's alternatives, so the two lists must change together. The command
 * list stands apart, because it arrives inside a reply's data.
 */
#pragma once
// The records of pi's RPC mode that the harness reads: the event lines, the
// messages and streaming steps they carry, the reply to a command and the
// command list. Read strictly: a listed member of the wrong kind or given
// twice makes the line unreadable; an unlisted tag reads as Unknown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/claude_code/commands.h"  // SlashCommand
#include "json/codec.h"

namespace nolm::pi {

using claude_code::SlashCommand;

// ---------------------------------------------------------------- messages

struct Usage {
  // The counts fall back to 0, so a count pi left out looks the same as one it reported as 0.
  // Where that matters, test whether Assistant::usage is set at all.
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t reasoning = 0;
  // Taken as pi sends it; nothing here checks it against the sum of the other counts.
  uint64_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
// The strings are pi's own camelCase keys and the members are the C++ names: "cacheRead" fills
// cache_read. Renaming a member is harmless, but changing a string stops the value from being
// read, and with kDefault that shows only as a 0.
NOLM_JSON_RECORD(Usage, "Usage", field("input", &Usage::input, kDefault),
                 field("output", &Usage::output, kDefault),
                 field("cacheRead", &Usage::cache_read, kDefault),
                 field("cacheWrite", &Usage::cache_write, kDefault),
                 field("reasoning", &Usage::reasoning, kDefault),
                 field("totalTokens", &Usage::total_tokens, kDefault))

namespace block {
struct Text {
  // A text block without "text" reads as an empty string and does not make the whole message
  // unreadable.
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text, kDefault))
struct Thinking {
  // The key has the same spelling as the tag that selects this block:
  // {"type":"thinking","thinking":"hm"} gives a Thinking holding "hm".
  std::string thinking;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};
NOLM_JSON_RECORD(Thinking, "Thinking", field("thinking", &Thinking::thinking, kDefault))
struct ToolCall {
  // Marks only that the message contains a call, so two of these always compare equal. The call's
  // id, name and arguments are read from event::ToolExecutionStart.
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
NOLM_JSON_RECORD(ToolCall, "ToolCall")
struct Unknown {
  // Keeps neither the tag nor the contents, so a reader can skip the block but cannot tell what it
  // was.
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
NOLM_JSON_RECORD(Unknown, "Unknown")
}  // namespace block

using ContentBlock = std::variant<block::Text, block::Thinking, block::ToolCall, block::Unknown>;
namespace block {
// The position of the tag picks the alternative: "thinking" is entry 1 and gives block::Thinking,
// while an unlisted "image" goes to catch_all, entry 3, block::Unknown. A new kind placed before
// Unknown moves it, so catch_all and the size 4 must grow as well. ContentBlock is only an alias
// of std::variant; argument-dependent lookup reaches this namespace through the alternatives.
NOLM_JSON_UNION(ContentBlock, (UnionDesc<ContentBlock, 4>{
                                  .name = "ContentBlock",
                                  .tag_key = "type",
                                  .tags = {"text", "thinking", "toolCall", "unknown"},
                                  .variant_names = {"Text", "Thinking", "ToolCall", "Unknown"},
                                  .catch_all = 3}))
}  // namespace block

namespace message {
struct User {
  // The message is recognised by its role alone; its content is not kept.
  friend bool operator==(const User&, const User&) = default;
};
NOLM_JSON_RECORD(User, "User")
struct Assistant {
  // The blocks keep the order in which pi lists them. A message without "content" has an empty
  // list, but one listed block that cannot be read makes the whole message unreadable.
  std::vector<ContentBlock> content;
  // Kept as pi's own text and not turned into an enum, so a reason not seen before still reads.
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  // Empty when the message carries no usage, which differs from a Usage whose counts are all 0.
  std::optional<Usage> usage;
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
NOLM_JSON_RECORD(Assistant, "Assistant", field("content", &Assistant::content, kDefault),
                 field("stopReason", &Assistant::stop_reason),
                 field("errorMessage", &Assistant::error_message),
                 field("usage", &Assistant::usage))
struct ToolResult {
  // Only the role is recorded. The outcome of a tool run is read from event::ToolExecutionEnd.
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
NOLM_JSON_RECORD(ToolResult, "ToolResult")
struct Unknown {
  // Lets a message with a new role pass through MessageStart and MessageEnd without failing the
  // line.
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
NOLM_JSON_RECORD(Unknown, "Unknown")
}  // namespace message

using PiMessage =
    std::variant<message::User, message::Assistant, message::ToolResult, message::Unknown>;
namespace message {
// Messages are told apart by "role", unlike the other unions here, which use "type". For example,
// {"role":"assistant"} gives an Assistant with no content and its three optional members empty.
NOLM_JSON_UNION(PiMessage, (UnionDesc<PiMessage, 4>{
                               .name = "PiMessage",
                               .tag_key = "role",
                               .tags = {"user", "assistant", "toolResult", "unknown"},
                               .variant_names = {"User", "Assistant", "ToolResult", "Unknown"},
                               .catch_all = 3}))
}  // namespace message

namespace step {
struct TextStart {
  // Must be present: the 0 is only the value of a step built in code, not a fallback for a line
  // that lacks "contentIndex". The same holds for the index of the other steps.
  uint32_t content_index = 0;
  friend bool operator==(const TextStart&, const TextStart&) = default;
};
NOLM_JSON_RECORD(TextStart, "TextStart", field("contentIndex", &TextStart::content_index))
struct TextDelta {
  uint32_t content_index = 0;
  // Required, though it may be empty. {"type":"text_delta","contentIndex":0,"delta":"Hi"} gives
  // index 0 and "Hi"; without "delta" the line cannot be read.
  std::string delta;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
NOLM_JSON_RECORD(TextDelta, "TextDelta", field("contentIndex", &TextDelta::content_index),
                 field("delta", &TextDelta::delta))
struct TextEnd {
  // Carries no text, so a consumer that wants the full block must gather the deltas or wait for
  // the finished message.
  uint32_t content_index = 0;
  friend bool operator==(const TextEnd&, const TextEnd&) = default;
};
NOLM_JSON_RECORD(TextEnd, "TextEnd", field("contentIndex", &TextEnd::content_index))
struct ThinkingStart {
  // Has the same shape as TextStart but is a type of its own, so that a visitor can tell reasoning
  // from answer text without looking at a tag.
  uint32_t content_index = 0;
  friend bool operator==(const ThinkingStart&, const ThinkingStart&) = default;
};
NOLM_JSON_RECORD(ThinkingStart, "ThinkingStart",
                 field("contentIndex", &ThinkingStart::content_index))
struct ThinkingDelta {
  uint32_t content_index = 0;
  // Required, like the delta of TextDelta; only the tag separates the two on the wire.
  std::string delta;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
NOLM_JSON_RECORD(ThinkingDelta, "ThinkingDelta",
                 field("contentIndex", &ThinkingDelta::content_index),
                 field("delta", &ThinkingDelta::delta))
struct ThinkingEnd {
  uint32_t content_index = 0;
  friend bool operator==(const ThinkingEnd&, const ThinkingEnd&) = default;
};
NOLM_JSON_RECORD(ThinkingEnd, "ThinkingEnd", field("contentIndex", &ThinkingEnd::content_index))
struct ToolcallStart {
  uint32_t content_index = 0;
  // Test for an empty string before using it as a key. The id that can be relied on is the
  // required one in event::ToolExecutionStart.
  std::string id;
  std::string tool_name;
  friend bool operator==(const ToolcallStart&, const ToolcallStart&) = default;
};
// pi 0.73 sends neither "id" nor "toolName" here (only the partial message):
// both may be absent and read as empty.
NOLM_JSON_RECORD(ToolcallStart, "ToolcallStart",
                 field("contentIndex", &ToolcallStart::content_index),
                 field("id", &ToolcallStart::id, kDefault),
                 field("toolName", &ToolcallStart::tool_name, kDefault))
struct ToolcallDelta {
  uint32_t content_index = 0;
  // A piece of text, not parsed here: a fragment need not be valid JSON by itself.
  std::string delta;
  friend bool operator==(const ToolcallDelta&, const ToolcallDelta&) = default;
};
NOLM_JSON_RECORD(ToolcallDelta, "ToolcallDelta",
                 field("contentIndex", &ToolcallDelta::content_index),
                 field("delta", &ToolcallDelta::delta))
struct ToolcallEnd {
  // The index is the only link to the matching start, since no id is read here.
  uint32_t content_index = 0;
  friend bool operator==(const ToolcallEnd&, const ToolcallEnd&) = default;
};
NOLM_JSON_RECORD(ToolcallEnd, "ToolcallEnd", field("contentIndex", &ToolcallEnd::content_index))
struct Unknown {
  // Stands for a streaming step with an unlisted tag. The line itself still reads as a
  // MessageUpdate, so handling event::Unknown alone does not catch it.
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
NOLM_JSON_RECORD(Unknown, "Unknown")
}  // namespace step

using AssistantEvent =
    std::variant<step::TextStart, step::TextDelta, step::TextEnd, step::ThinkingStart,
                 step::ThinkingDelta, step::ThinkingEnd, step::ToolcallStart, step::ToolcallDelta,
                 step::ToolcallEnd, step::Unknown>;
namespace step {
// Ten tags for ten alternatives: "text_delta" is entry 1, "toolcall_delta" entry 7, and Unknown is
// the last, entry 9. A swap of two tags with equal shapes, such as the text and thinking deltas,
// would still compile and read, but would deliver the wrong type.
NOLM_JSON_UNION(AssistantEvent,
                (UnionDesc<AssistantEvent, 10>{
                    .name = "AssistantEvent",
                    .tag_key = "type",
                    .tags = {"text_start", "text_delta", "text_end", "thinking_start",
                             "thinking_delta", "thinking_end", "toolcall_start", "toolcall_delta",
                             "toolcall_end", "unknown"},
                    .variant_names = {"TextStart", "TextDelta", "TextEnd", "ThinkingStart",
                                      "ThinkingDelta", "ThinkingEnd", "ToolcallStart",
                                      "ToolcallDelta", "ToolcallEnd", "Unknown"},
                    .catch_all = 9}))
}  // namespace step

// ---------------------------------------------------------------- replies

// A "response" line: the reply to one of our commands.
struct ResponseLine {
  // Empty when pi answers without an id, as it does for a command it does not know.
  // PiRpc::route_response then finds the waiting command by its name.
  std::optional<std::string> id;
  std::string command;
  // The key is required, so a reply without "success" is unreadable and is not taken for a
  // refusal.
  bool success = false;
  // Left as raw JSON because its shape depends on the command; read_pi_commands and
  // pi_context_window each pick out what they need.
  nlohmann::json data;  // null when absent
  // PiRpc::route_response uses it only when success is false, and puts a general text in its place
  // when it is absent.
  std::optional<std::string> error;
  friend bool operator==(const ResponseLine&, const ResponseLine&) = default;
};
// Here "command" and "success" must be present, while the other three may be missing:
// {"type":"response","command":"x","success":true} reads with no id, null data and no error.
NOLM_JSON_RECORD(ResponseLine, "ResponseLine", field("id", &ResponseLine::id),
                 field("command", &ResponseLine::command), field("success", &ResponseLine::success),
                 field("data", &ResponseLine::data, kDefault), field("error", &ResponseLine::error))

// ---------------------------------------------------------------- events

struct CompactionResult {
  // Each count may be missing without the other, so check both before working out how much was
  // saved.
  std::optional<uint64_t> tokens_before;
  std::optional<uint64_t> estimated_tokens_after;
  friend bool operator==(const CompactionResult&, const CompactionResult&) = default;
};
NOLM_JSON_RECORD(CompactionResult, "CompactionResult",
                 field("tokensBefore", &CompactionResult::tokens_before),
                 field("estimatedTokensAfter", &CompactionResult::estimated_tokens_after))

namespace event {
// Declares an event of which only the arrival matters, together with its record; #Name makes the
// record's name from the struct's. The comparison is needed because std::variant has == only when
// every alternative does.
#define NOLM_PI_EMPTY_EVENT(Name)                               \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };                                                            \
  NOLM_JSON_RECORD(Name, #Name)
// Whatever else these lines carry is dropped. To read a member of one of them, take it out of this
// list and write its struct and record by hand, as for MessageStart. A wholly new event also needs
// an alternative and a tag in PiEvent.
NOLM_PI_EMPTY_EVENT(AgentStart)
NOLM_PI_EMPTY_EVENT(AgentEnd)
NOLM_PI_EMPTY_EVENT(AgentSettled)
NOLM_PI_EMPTY_EVENT(TurnStart)
NOLM_PI_EMPTY_EVENT(TurnEnd)
NOLM_PI_EMPTY_EVENT(ToolExecutionUpdate)
NOLM_PI_EMPTY_EVENT(ModelChanged)
NOLM_PI_EMPTY_EVENT(ThinkingLevelChanged)
NOLM_PI_EMPTY_EVENT(QueueUpdate)
NOLM_PI_EMPTY_EVENT(CompactionStart)
NOLM_PI_EMPTY_EVENT(AutoRetryEnd)
NOLM_PI_EMPTY_EVENT(EntryAppended)
NOLM_PI_EMPTY_EVENT(SessionInfoChanged)
NOLM_PI_EMPTY_EVENT(BashExecutionUpdate)
NOLM_PI_EMPTY_EVENT(UserBash)
NOLM_PI_EMPTY_EVENT(SummarizationRetryScheduled)
NOLM_PI_EMPTY_EVENT(SummarizationRetryAttemptStart)
NOLM_PI_EMPTY_EVENT(SummarizationRetryFinished)
NOLM_PI_EMPTY_EVENT(Unknown)
#undef NOLM_PI_EMPTY_EVENT

struct MessageStart {
  // May hold any PiMessage, including a user message or an Unknown, so check the alternative
  // before reading assistant members.
  PiMessage message;
  friend bool operator==(const MessageStart&, const MessageStart&) = default;
};
NOLM_JSON_RECORD(MessageStart, "MessageStart", field("message", &MessageStart::message))
struct MessageEnd {
  // Has the same shape as MessageStart. For an assistant message this is where the stop reason,
  // error and usage can be picked up, as the streaming steps have no members for them.
  PiMessage message;
  friend bool operator==(const MessageEnd&, const MessageEnd&) = default;
};
NOLM_JSON_RECORD(MessageEnd, "MessageEnd", field("message", &MessageEnd::message))
struct MessageUpdate {
  // Read from "assistantMessageEvent", a nested object with its own "type". The outer tag
  // "message_update" chooses this struct and the inner one, say "text_delta", chooses the step.
  AssistantEvent step;
  friend bool operator==(const MessageUpdate&, const MessageUpdate&) = default;
};
NOLM_JSON_RECORD(MessageUpdate, "MessageUpdate",
                 field("assistantMessageEvent", &MessageUpdate::step))
struct ToolExecutionStart {
  // Required, and also required in ToolExecutionEnd, so that a start and its end can be paired.
  std::string tool_call_id;
  std::string tool_name;
  // Raw JSON, since each tool has its own arguments; null when pi sends none. Test is_object()
  // before looking up a key.
  nlohmann::json args;
  // Set only when pi names a parent call; otherwise the call stands by itself.
  std::optional<std::string> parent_tool_call_id;
  friend bool operator==(const ToolExecutionStart&, const ToolExecutionStart&) = default;
};
NOLM_JSON_RECORD(ToolExecutionStart, "ToolExecutionStart",
                 field("toolCallId", &ToolExecutionStart::tool_call_id),
                 field("toolName", &ToolExecutionStart::tool_name),
                 field("args", &ToolExecutionStart::args, kDefault),
                 field("parentToolCallId", &ToolExecutionStart::parent_tool_call_id))
struct ToolExecutionEnd {
  std::string tool_call_id;
  // Kept raw and null when absent, so a missing result does not hide the fact that the tool ended.
  nlohmann::json result;
  // Falls back to false: an end without "isError" counts as a success.
  bool is_error = false;
  // Empty means that pi gave no duration, which is not the same as 0 ms.
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> parent_tool_call_id;
  friend bool operator==(const ToolExecutionEnd&, const ToolExecutionEnd&) = default;
};
NOLM_JSON_RECORD(ToolExecutionEnd, "ToolExecutionEnd",
                 field("toolCallId", &ToolExecutionEnd::tool_call_id),
                 field("result", &ToolExecutionEnd::result, kDefault),
                 field("isError", &ToolExecutionEnd::is_error, kDefault),
                 field("durationMs", &ToolExecutionEnd::duration_ms),
                 field("parentToolCallId", &ToolExecutionEnd::parent_tool_call_id))
struct ExtensionUiRequest {
  // Required along with the method, as a request without them could not be matched or understood.
  // The rest depends on the method and is optional.
  std::string id;
  std::string method;
  std::optional<std::string> title;
  std::optional<std::string> message;
  // The elements stay raw JSON, so options need not be plain strings. An absent list is kept apart
  // from an empty one.
  std::optional<std::vector<nlohmann::json>> options;
  friend bool operator==(const ExtensionUiRequest&, const ExtensionUiRequest&) = default;
};
NOLM_JSON_RECORD(ExtensionUiRequest, "ExtensionUiRequest", field("id", &ExtensionUiRequest::id),
                 field("method", &ExtensionUiRequest::method),
                 field("title", &ExtensionUiRequest::title),
                 field("message", &ExtensionUiRequest::message),
                 field("options", &ExtensionUiRequest::options))
struct CompactionEnd {
  std::optional<std::string> reason;
  // May be empty even when aborted is false, so test it before using the counts.
  std::optional<CompactionResult> result;
  // Falls back to false when the key is absent.
  bool aborted = false;
  friend bool operator==(const CompactionEnd&, const CompactionEnd&) = default;
};
NOLM_JSON_RECORD(CompactionEnd, "CompactionEnd", field("reason", &CompactionEnd::reason),
                 field("result", &CompactionEnd::result),
                 field("aborted", &CompactionEnd::aborted, kDefault))
struct AutoRetryStart {
  // The three members are optional, so a line with just the tag "auto_retry_start" still reads and
  // a notice must cope with missing numbers.
  std::optional<uint32_t> attempt;
  std::optional<uint32_t> max_attempts;
  std::optional<std::string> error_message;
  friend bool operator==(const AutoRetryStart&, const AutoRetryStart&) = default;
};
NOLM_JSON_RECORD(AutoRetryStart, "AutoRetryStart", field("attempt", &AutoRetryStart::attempt),
                 field("maxAttempts", &AutoRetryStart::max_attempts),
                 field("errorMessage", &AutoRetryStart::error_message))
struct ExtensionError {
  // Neither member is required: an extension's failure is still reported when pi names no path or
  // gives no text.
  std::optional<std::string> extension_path;
  std::optional<std::string> error;
  friend bool operator==(const ExtensionError&, const ExtensionError&) = default;
};
NOLM_JSON_RECORD(ExtensionError, "ExtensionError",
                 field("extensionPath", &ExtensionError::extension_path),
                 field("error", &ExtensionError::error))
}  // namespace event

using PiEvent = std::variant<
    ResponseLine, event::AgentStart, event::AgentEnd, event::AgentSettled, event::TurnStart,
    event::TurnEnd, event::MessageStart, event::MessageEnd, event::MessageUpdate,
    event::ToolExecutionStart, event::ToolExecutionUpdate, event::ToolExecutionEnd,
    event::ExtensionUiRequest, event::ModelChanged, event::ThinkingLevelChanged, event::QueueUpdate,
    event::CompactionStart, event::CompactionEnd, event::AutoRetryStart, event::AutoRetryEnd,
    event::EntryAppended, event::SessionInfoChanged, event::BashExecutionUpdate, event::UserBash,
    event::SummarizationRetryScheduled, event::SummarizationRetryAttemptStart,
    event::SummarizationRetryFinished, event::ExtensionError, event::Unknown>;
namespace event {
// There are 29 tags for 29 alternatives, with ResponseLine at entry 0 and Unknown at entry 28,
// which catch_all must name. For instance "turn_end" is entry 5 and gives TurnEnd. Insert a new
// event at the same place in both lists, before Unknown, and raise both numbers by one. Responses
// are listed so that this union covers them too, although PiRpc::route_response settles them
// itself and hands back only other lines.
NOLM_JSON_UNION(PiEvent, (UnionDesc<PiEvent, 29>{.name = "PiEvent",
                                                 .tag_key = "type",
                                                 .tags = {"response",
                                                          "agent_start",
                                                          "agent_end",
                                                          "agent_settled",
                                                          "turn_start",
                                                          "turn_end",
                                                          "message_start",
                                                          "message_end",
                                                          "message_update",
                                                          "tool_execution_start",
                                                          "tool_execution_update",
                                                          "tool_execution_end",
                                                          "extension_ui_request",
                                                          "model_changed",
                                                          "thinking_level_changed",
                                                          "queue_update",
                                                          "compaction_start",
                                                          "compaction_end",
                                                          "auto_retry_start",
                                                          "auto_retry_end",
                                                          "entry_appended",
                                                          "session_info_changed",
                                                          "bash_execution_update",
                                                          "user_bash",
                                                          "summarization_retry_scheduled",
                                                          "summarization_retry_attempt_start",
                                                          "summarization_retry_finished",
                                                          "extension_error",
                                                          "unknown"},
                                                 .catch_all = 28}))
}  // namespace event

// One line of pi's output (without its line ending) as an event, or why it
// cannot be read.
json::Result<PiEvent> read_pi_event(std::string_view line);

// A short text naming a line whose tag is not modelled; never fails.
std::string describe_unmodelled_line(std::string_view line);

// ---------------------------------------------------------------- commands

struct PiCommand {
  // Required: one entry without a name makes the whole list unreadable, and read_pi_commands then
  // returns no commands at all.
  std::string name;
  // Turned into empty text by read_pi_commands when absent.
  std::optional<std::string> description;
};
NOLM_JSON_RECORD(PiCommand, "PiCommand", field("name", &PiCommand::name),
                 field("description", &PiCommand::description))
struct CommandsData {
  std::vector<PiCommand> commands;
};
// Data without "commands" reads as an empty list, so callers cannot tell it from a list that
// failed to read.
NOLM_JSON_RECORD(CommandsData, "CommandsData", field("commands", &CommandsData::commands, kDefault))

// The slash commands in the data of pi's "get_commands" reply; the empty list
// when any part of it cannot be read.
std::vector<SlashCommand> read_pi_commands(const nlohmann::json& data);

}  // namespace nolm::pi
