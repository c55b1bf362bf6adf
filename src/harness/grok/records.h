/*
 * Pairs plain structs with codec descriptions, so that one decode turns a message from grok into
 * typed values. The word under "sessionUpdate" picks the alternative of GrokUpdate, whose fields
 * are then filled through the smaller records declared before it; the content blocks inside are
 * picked the same way by "type". Tags and words that are not listed land in a catch-all, so a new
 * kind does not fail the read. The structs hold values only and share no state, and a default or
 * an empty optional is how a missing key shows.
 */
#pragma once
// The records of grok's Agent Client Protocol lines that the harness reads:
// the session updates with their tool, task, subagent and command records,
// the params of the three requests grok puts to the user, the answer of a
// turn's "session/prompt" and the model state of its handshake. They are
// read from parsed JSON values (so a key given twice counts with its last
// occurrence); keys not listed are skipped, and a listed one of the wrong
// type makes the whole record unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/acp_tools.h"
#include "harness/claude_code/records.h"  // NullAsDefault
#include "harness/codex/acp.h"            // PermissionChoice
#include "json/codec.h"

namespace nolm::grok {

using claude_code::NullAsDefault;
using harness::ToolKind;

// ---------------------------------------------------------------- content

namespace content {
// The text has no default, so a block tagged "text" must bring one, while an empty string is still
// a text.
struct Text {
  std::string text;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text))
struct Other {};
NOLM_JSON_RECORD(Other, "Other")
using ContentBlock = std::variant<Text, Other>;
// The tags, the variant names and the alternatives of the variant share one order, and catch_all
// is an index into it. A block of type "image" matches no tag and becomes Other, at index 1, with
// its body dropped.
NOLM_JSON_UNION(ContentBlock, (json::UnionDesc<ContentBlock, 2>{.name = "ContentBlock",
                                                                .tag_key = "type",
                                                                .tags = {"text", "other"},
                                                                .variant_names = {"Text", "Other"},
                                                                .catch_all = 1}))

struct Content {
  // The block sits one level down and has a tag of its own: {"type": "content", "content":
  // {"type": "text", "text": "ok"}} reads as Content holding Text "ok".
  ContentBlock content;
};
NOLM_JSON_RECORD(Content, "Content", field("content", &Content::content))
struct Diff {};
// A diff keeps no fields, so a reader learns that the tool reported one but not which file or
// lines it touched.
NOLM_JSON_RECORD(Diff, "Diff")
struct OtherContent {};
// The struct is not called Other because this namespace already has one for content blocks; the
// name given to the codec is free of that clash.
NOLM_JSON_RECORD(OtherContent, "Other")
using ToolContent = std::variant<Content, Diff, OtherContent>;
NOLM_JSON_UNION(ToolContent,
                (json::UnionDesc<ToolContent, 3>{.name = "ToolContent",
                                                 .tag_key = "type",
                                                 .tags = {"content", "diff", "other"},
                                                 .variant_names = {"Content", "Diff", "Other"},
                                                 .catch_all = 2}))
}  // namespace content

using content::ContentBlock;
using content::ToolContent;

// ---------------------------------------------------------------- tools

enum class ToolCallStatus : uint8_t { Pending, InProgress, Completed, Failed, Unknown };

// Field codecs of the protocol's words: any other string reads as the
// catch-all, anything but a string fails.
struct ToolKindWord {
  // "read" gives Read and "compile" gives Other, but null or a number returns the error and leaves
  // out as it was. A missing key never gets here: the field's kDefault covers it.
  template <class S>
  static json::Status read(S& s, ToolKind& out) {
    std::string word;
    if (auto st = s.read_string(word, json::Expect{"a tool kind string"}); !st) return st;
    out = tool_kind_of(word);
    return {};
  }
  template <class W>
  static void write(W& w, ToolKind) {
    // Writes null whatever the kind is, so a record written back to JSON does not keep its tool
    // kind.
    w.null();
  }
  static ToolKind tool_kind_of(std::string_view word);
};
struct StatusWord {
  // Keeps three cases apart: null gives no status, a listed word gives its status, and any other
  // string gives Unknown. Code that tests only whether a status is present will therefore also see
  // Unknown.
  template <class S>
  static json::Status read(S& s, std::optional<ToolCallStatus>& out) {
    if (s.peek_kind() == json::Kind::Null) {
      out.reset();
      // Peeking does not take the null from the input, so it has to be read here for the next
      // field to start in the right place.
      return s.read_null(json::Expect{"null"});
    }
    std::string word;
    if (auto st = s.read_string(word, json::Expect{"a status string"}); !st) return st;
    out = status_of(word);
    return {};
  }
  template <class W>
  static void write(W& w, const std::optional<ToolCallStatus>&) {
    // The status is not kept on writing either, but here the null reads back as no status.
    w.null();
  }
  static ToolCallStatus status_of(std::string_view word);
};

struct XaiTool {
  std::string name;
  // A plain string, not a ToolKind: it does not pass through ToolKindWord, so a word outside that
  // list stays as grok sent it.
  std::string kind;
};
NOLM_JSON_RECORD_DESC(XaiTool, record<XaiTool>("XaiTool", field("name", &XaiTool::name, kDefault),
                                               field("kind", &XaiTool::kind, kDefault))
                                   .without_array_form())

struct ToolMeta {
  // Empty when the metadata has no such record, which is what makes permission_tool_name() fall
  // back to a fixed name.
  std::optional<XaiTool> tool;
};
// The slash is part of a single key, not a path: the tool is found in {"x.ai/tool": {"name":
// "grep"}}.
NOLM_JSON_RECORD_DESC(ToolMeta, record<ToolMeta>("ToolMeta", field("x.ai/tool", &ToolMeta::tool))
                                    .without_array_form())

struct RawOutput {
  std::optional<std::string> type;
  // No exit code is not the same as exit code 0; test that the value is there before calling a
  // command successful.
  std::optional<int64_t> exit_code;
  std::optional<std::string> output_for_prompt;
};
// The keys here are in snake case, although the "rawOutput" member that holds this record is in
// camel case. Each key has to match the wire exactly, since a misspelt one would just be skipped.
NOLM_JSON_RECORD_DESC(RawOutput,
                      record<RawOutput>("RawOutput", field("type", &RawOutput::type),
                                        field("exit_code", &RawOutput::exit_code),
                                        field("output_for_prompt", &RawOutput::output_for_prompt))
                          .without_array_form())

struct GrokTask {
  // Empty when the key is missing, so one task without an id does not make the whole list
  // unreadable. Check for the empty string before using it as a map key.
  std::string task_id;
  std::optional<std::string> command;
  std::optional<std::string> description;
  std::optional<std::string> kind;
  // Kept as grok's own word, without StatusWord, so comparing it with ToolCallStatus needs a
  // mapping first.
  std::optional<std::string> status;
};
NOLM_JSON_RECORD_DESC(GrokTask,
                      record<GrokTask>("GrokTask", field("task_id", &GrokTask::task_id, kDefault),
                                       field("command", &GrokTask::command),
                                       field("description", &GrokTask::description),
                                       field("kind", &GrokTask::kind),
                                       field("status", &GrokTask::status))
                          .without_array_form())

struct CommandInput {
  std::optional<std::string> hint;
};
NOLM_JSON_RECORD_DESC(
    CommandInput,
    record<CommandInput>("CommandInput", field("hint", &CommandInput::hint)).without_array_form())

struct AvailableCommand {
  std::string name;
  std::string description;
  // There are two levels to test: the command may have no input at all, or an input without a
  // hint.
  std::optional<CommandInput> input;
};
NOLM_JSON_RECORD_DESC(
    AvailableCommand,
    record<AvailableCommand>("AvailableCommand", field("name", &AvailableCommand::name, kDefault),
                             field("description", &AvailableCommand::description, kDefault),
                             field("input", &AvailableCommand::input))
        .without_array_form())

// ---------------------------------------------------------------- updates

namespace update {
// Has the same shape as AgentThoughtChunk. Only the tag tells an answer from a thought, so the two
// types must stay separate alternatives.
struct AgentMessageChunk {
  ContentBlock content;
};
NOLM_JSON_RECORD(AgentMessageChunk, "AgentMessageChunk",
                 field("content", &AgentMessageChunk::content))
struct AgentThoughtChunk {
  ContentBlock content;
};
NOLM_JSON_RECORD(AgentThoughtChunk, "AgentThoughtChunk",
                 field("content", &AgentThoughtChunk::content))
struct ToolCall {
  // Has no default, unlike the ids of the request records further down: a tool call without
  // "toolCallId" is an error, not a call with an empty id.
  std::string tool_call_id;
  std::optional<std::string> title;
  // Other stands both for a missing "kind" and for a word that is not listed; the two cannot be
  // told apart afterwards.
  ToolKind kind = ToolKind::Other;
  std::optional<ToolCallStatus> status;
  // Kept as parsed JSON of any type, so check that it is an object before looking up members in
  // it.
  std::optional<nlohmann::json> raw_input;
  // Not optional itself: without "_meta" it is a ToolMeta whose tool is empty, so one test of the
  // tool is enough.
  ToolMeta meta;
};
NOLM_JSON_RECORD(ToolCall, "ToolCall", field("toolCallId", &ToolCall::tool_call_id),
                 field("title", &ToolCall::title),
                 field<ToolKindWord>("kind", &ToolCall::kind, kDefault),
                 field<StatusWord>("status", &ToolCall::status, kDefault),
                 field("rawInput", &ToolCall::raw_input), field("_meta", &ToolCall::meta, kDefault))
struct ToolCallUpdate {
  std::string tool_call_id;
  // No value means that this update said nothing about the status, which differs from Unknown,
  // where it used a word that is not listed.
  std::optional<ToolCallStatus> status;
  // A missing key, null and an empty array all give an empty vector, so emptiness does not show
  // which of them was sent.
  std::vector<ToolContent> content;
  std::optional<RawOutput> raw_output;
};
NOLM_JSON_RECORD(ToolCallUpdate, "ToolCallUpdate",
                 field("toolCallId", &ToolCallUpdate::tool_call_id),
                 field<StatusWord>("status", &ToolCallUpdate::status, kDefault),
                 field<NullAsDefault>("content", &ToolCallUpdate::content, kDefault),
                 field("rawOutput", &ToolCallUpdate::raw_output))
struct SessionInfoUpdate {
  std::optional<std::string> title;
};
NOLM_JSON_RECORD(SessionInfoUpdate, "SessionInfoUpdate", field("title", &SessionInfoUpdate::title))
struct AvailableCommandsUpdate {
  // As with the content of a tool update, null counts as an empty list here rather than as a wrong
  // type.
  std::vector<AvailableCommand> available_commands;
};
NOLM_JSON_RECORD(AvailableCommandsUpdate, "AvailableCommandsUpdate",
                 field<NullAsDefault>("availableCommands",
                                      &AvailableCommandsUpdate::available_commands, kDefault))
struct BackgroundTasks {
  std::vector<GrokTask> tasks;
};
NOLM_JSON_RECORD(BackgroundTasks, "BackgroundTasks",
                 field<NullAsDefault>("tasks", &BackgroundTasks::tasks, kDefault))
struct SubagentSpawned {
  // SubagentFinished has the same id, and it is the only field the two records share, so it is
  // what pairs an end with its start. It is empty when the key is missing.
  std::string subagent_id;
  std::optional<std::string> subagent_type;
  std::optional<std::string> description;
};
NOLM_JSON_RECORD(SubagentSpawned, "SubagentSpawned",
                 field("subagent_id", &SubagentSpawned::subagent_id, kDefault),
                 field("subagent_type", &SubagentSpawned::subagent_type),
                 field("description", &SubagentSpawned::description))
struct SubagentFinished {
  std::string subagent_id;
  std::optional<std::string> status;
  std::optional<std::string> output;
  // Without a value the count was not reported, which should not be shown as 0 tokens.
  std::optional<uint64_t> tokens_used;
};
NOLM_JSON_RECORD(SubagentFinished, "SubagentFinished",
                 field("subagent_id", &SubagentFinished::subagent_id, kDefault),
                 field("status", &SubagentFinished::status),
                 field("output", &SubagentFinished::output),
                 field("tokens_used", &SubagentFinished::tokens_used))
struct AutoCompactCompleted {
  // Each count can be missing on its own, so test both before taking a difference. They are
  // unsigned: 180000 before and 20000 after gives 160000 freed, but a larger "after" would wrap
  // around to a huge number.
  std::optional<uint64_t> tokens_before;
  std::optional<uint64_t> tokens_after;
};
NOLM_JSON_RECORD(AutoCompactCompleted, "AutoCompactCompleted",
                 field("tokens_before", &AutoCompactCompleted::tokens_before),
                 field("tokens_after", &AutoCompactCompleted::tokens_after))
struct TurnCompleted {
  // The key is "stop_reason" here and "stopReason" in PromptResponse; a missing one reads as an
  // empty string in both.
  std::string stop_reason;
};
NOLM_JSON_RECORD(TurnCompleted, "TurnCompleted",
                 field("stop_reason", &TurnCompleted::stop_reason, kDefault))

// Kinds whose bodies are not read: only their arrival counts.
#define NOLM_GROK_BARE_UPDATE(Name) \
  struct Name {};                   \
  NOLM_JSON_RECORD(Name, #Name)
NOLM_GROK_BARE_UPDATE(SubagentProgress)
NOLM_GROK_BARE_UPDATE(UserMessageChunk)
NOLM_GROK_BARE_UPDATE(ToolCallDeltaChunk)
NOLM_GROK_BARE_UPDATE(ResponseCompleted)
NOLM_GROK_BARE_UPDATE(ModelChanged)
NOLM_GROK_BARE_UPDATE(SessionSummaryGenerated)
NOLM_GROK_BARE_UPDATE(HookRunStarted)
NOLM_GROK_BARE_UPDATE(HookExecution)
NOLM_GROK_BARE_UPDATE(PendingInteraction)
NOLM_GROK_BARE_UPDATE(InteractionResolved)
NOLM_GROK_BARE_UPDATE(TaskBackgrounded)
NOLM_GROK_BARE_UPDATE(LastTurnSummary)
NOLM_GROK_BARE_UPDATE(ConfigOptionUpdate)
NOLM_GROK_BARE_UPDATE(Plan)
NOLM_GROK_BARE_UPDATE(Unknown)
#undef NOLM_GROK_BARE_UPDATE

using GrokUpdate =
    std::variant<AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate, SessionInfoUpdate,
                 AvailableCommandsUpdate, BackgroundTasks, SubagentSpawned, SubagentProgress,
                 SubagentFinished, AutoCompactCompleted, TurnCompleted, UserMessageChunk,
                 ToolCallDeltaChunk, ResponseCompleted, ModelChanged, SessionSummaryGenerated,
                 HookRunStarted, HookExecution, PendingInteraction, InteractionResolved,
                 TaskBackgrounded, LastTurnSummary, ConfigOptionUpdate, Plan, Unknown>;
// Tag number n belongs to alternative number n, so "tool_call" at index 2 gives ToolCall. A new
// kind goes into the variant and into both lists at the same position, the count of 26 goes up by
// one, and catch_all has to follow Unknown, now at index 25.
NOLM_JSON_UNION(GrokUpdate, (json::UnionDesc<GrokUpdate, 26>{.name = "GrokUpdate",
                                                             .tag_key = "sessionUpdate",
                                                             .tags = {"agent_message_chunk",
                                                                      "agent_thought_chunk",
                                                                      "tool_call",
                                                                      "tool_call_update",
                                                                      "session_info_update",
                                                                      "available_commands_update",
                                                                      "background_tasks",
                                                                      "subagent_spawned",
                                                                      "subagent_progress",
                                                                      "subagent_finished",
                                                                      "auto_compact_completed",
                                                                      "turn_completed",
                                                                      "user_message_chunk",
                                                                      "tool_call_delta_chunk",
                                                                      "response_completed",
                                                                      "model_changed",
                                                                      "session_summary_generated",
                                                                      "hook_run_started",
                                                                      "hook_execution",
                                                                      "pending_interaction",
                                                                      "interaction_resolved",
                                                                      "task_backgrounded",
                                                                      "last_turn_summary",
                                                                      "config_option_update",
                                                                      "plan",
                                                                      "unknown"},
                                                             .catch_all = 25}))
}  // namespace update

using update::GrokUpdate;

// Reads the session id and the update in one go, while read_grok_update() starts from an "update"
// value that is already parsed. The id may be missing and is then empty, but the update has no
// default.
struct UpdateNotification {
  std::string session_id;
  GrokUpdate update;
};
NOLM_JSON_RECORD(UpdateNotification, "UpdateNotification",
                 field("sessionId", &UpdateNotification::session_id, kDefault),
                 field("update", &UpdateNotification::update))

// The update of a notification's "update" member; an error names what did
// not fit.
Result<GrokUpdate> read_grok_update(const nlohmann::json& value);

// ---------------------------------------------------------------- requests

struct ToolCallRef {
  // Defaults to empty, where ToolCall insists on an id, so a request can still be read and shown
  // without one.
  std::string tool_call_id;
  std::optional<nlohmann::json> raw_input;
  // Optional here but not in ToolCall, so both this and the tool inside it need a test before the
  // name is read.
  std::optional<ToolMeta> meta;
};
NOLM_JSON_RECORD(ToolCallRef, "ToolCallRef",
                 field("toolCallId", &ToolCallRef::tool_call_id, kDefault),
                 field("rawInput", &ToolCallRef::raw_input), field("_meta", &ToolCallRef::meta))

struct PermissionRequest {
  // Without "toolCall" the request still reads, with an empty reference; its card then names the
  // tool "tool" and shows an empty object as input.
  ToolCallRef tool_call;
  std::vector<codex::PermissionChoice> options;
};
NOLM_JSON_RECORD(PermissionRequest, "PermissionRequest",
                 field("toolCall", &PermissionRequest::tool_call, kDefault),
                 field("options", &PermissionRequest::options, kDefault))

struct ExitPlanMode {
  std::string tool_call_id;
  // Goes unchanged into the pending entry's input and into both the description and the input of
  // the card.
  std::string plan_content;
};
NOLM_JSON_RECORD(ExitPlanMode, "ExitPlanMode",
                 field("toolCallId", &ExitPlanMode::tool_call_id, kDefault),
                 field("planContent", &ExitPlanMode::plan_content, kDefault))

struct AskedOption {
  std::string label;
  std::optional<std::string> description;
};
NOLM_JSON_RECORD(AskedOption, "AskedOption", field("label", &AskedOption::label, kDefault),
                 field("description", &AskedOption::description))

struct AskedQuestion {
  std::string question;
  std::vector<AskedOption> options;
  // A question allows a single choice unless grok says otherwise.
  bool multi_select = false;
};
NOLM_JSON_RECORD(AskedQuestion, "AskedQuestion",
                 field("question", &AskedQuestion::question, kDefault),
                 field("options", &AskedQuestion::options, kDefault),
                 field("multiSelect", &AskedQuestion::multi_select, kDefault))

struct AskUserQuestion {
  std::string tool_call_id;
  // A missing key gives no questions, and so a card with an empty list.
  std::vector<AskedQuestion> questions;
};
NOLM_JSON_RECORD(AskUserQuestion, "AskUserQuestion",
                 field("toolCallId", &AskUserQuestion::tool_call_id, kDefault),
                 field("questions", &AskUserQuestion::questions, kDefault))

// ---------------------------------------------------------------- prompts

struct PromptMeta {
  std::optional<std::string> model_id;
  // Every counter is read by itself, and none is checked against or summed from the others. A
  // missing one stays empty instead of becoming 0.
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cached_read_tokens;
  std::optional<uint64_t> reasoning_tokens;
};
NOLM_JSON_RECORD(PromptMeta, "PromptMeta", field("modelId", &PromptMeta::model_id),
                 field("totalTokens", &PromptMeta::total_tokens),
                 field("inputTokens", &PromptMeta::input_tokens),
                 field("outputTokens", &PromptMeta::output_tokens),
                 field("cachedReadTokens", &PromptMeta::cached_read_tokens),
                 field("reasoningTokens", &PromptMeta::reasoning_tokens))

struct PromptResponse {
  std::string stop_reason;
  // Missing and null both give a PromptMeta with nothing set, so test the single fields, not the
  // record.
  PromptMeta meta;
};
NOLM_JSON_RECORD(PromptResponse, "PromptResponse",
                 field("stopReason", &PromptResponse::stop_reason, kDefault),
                 field<NullAsDefault>("_meta", &PromptResponse::meta, kDefault))

// ---------------------------------------------------------------- models

struct Rung {
  std::string value;
  // Named differently from its key because "default" is a reserved word in C++. Nothing here
  // ensures that exactly one rung of a list has it set.
  bool is_default = false;
};
NOLM_JSON_RECORD_DESC(Rung, record<Rung>("Rung", field("value", &Rung::value, kDefault),
                                         field("default", &Rung::is_default, kDefault))
                                .without_array_form())

struct RowMeta {
  // 0 means that the row gave no size, so check for it before dividing by it or showing it as a
  // limit.
  uint64_t total_context_tokens = 0;
  // Read independently of the list below: the flag can be set with no efforts listed, and efforts
  // can be listed without the flag.
  bool supports_reasoning_effort = false;
  std::vector<Rung> reasoning_efforts;
};
NOLM_JSON_RECORD_DESC(
    RowMeta,
    record<RowMeta>("RowMeta",
                    field("totalContextTokens", &RowMeta::total_context_tokens, kDefault),
                    field("supportsReasoningEffort", &RowMeta::supports_reasoning_effort, kDefault),
                    field("reasoningEfforts", &RowMeta::reasoning_efforts, kDefault))
        .without_array_form())

struct Row {
  // The one field of a row without a default. The name may be empty, so a display needs the id to
  // fall back on.
  std::string model_id;
  std::string name;
  RowMeta meta;
};
NOLM_JSON_RECORD_DESC(Row, record<Row>("Row", field("modelId", &Row::model_id),
                                       field("name", &Row::name, kDefault),
                                       field("_meta", &Row::meta, kDefault))
                               .without_array_form())

struct ModelState {
  // Nothing checks that this id occurs among the available models, so a lookup has to handle
  // finding no row.
  std::optional<std::string> current_model_id;
  std::vector<Row> available_models;
};
NOLM_JSON_RECORD_DESC(
    ModelState,
    record<ModelState>("ModelState", field("currentModelId", &ModelState::current_model_id),
                       field("availableModels", &ModelState::available_models, kDefault))
        .without_array_form())

}  // namespace nolm::grok
