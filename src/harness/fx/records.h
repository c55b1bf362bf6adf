/*
 * Describes fx's JSON as plain structs, each record paired with a NOLM_JSON_RECORD that ties its
 * members to wire keys. Where a word, a null or a missing key needs its own meaning, the field
 * names a small codec struct with read and write. Session updates form a variant chosen by the
 * "sessionUpdate" tag. Two functions read updates and permission requests from the raw line, while
 * PromptResponse is read from the result of an already parsed reply.
 */
#pragma once
// What fx writes during a turn, read strictly: its session updates with fx's
// own "_meta" additions, its permission requests and the reply that ends a
// prompt. Only read, never written back to fx.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/acp_tools.h"
#include "json/codec.h"
#include "records/tool_content.h"

namespace nolm::fx {

using harness::ToolKind;
using records::ContentBlock;
using records::ToolContent;

// Other takes in every word outside the four named ones, so a status new to this code does not
// fail the whole line.
enum class ToolCallStatus : uint8_t { Pending, InProgress, Completed, Failed, Other };

// A text read into an enumeration whose unlisted texts take a fallback; any
// other JSON type is a read error.
struct ToolKindText {
  template <class S>
  static json::Status read(S& s, ToolKind& out) {
    std::string name;
    if (auto st = s.read_string(name, json::Expect{"a string"}); !st) return st;
    out = harness::tool_kind_from_word(name);
    return {};
  }
  template <class W>
  static void write(W& w, ToolKind v) {
    w.string(harness::tool_kind_word(v));
  }
};

struct ToolCallStatusText {
  template <class S>
  static json::Status read(S& s, ToolCallStatus& out) {
    std::string name;
    if (auto st = s.read_string(name, json::Expect{"a string"}); !st) return st;
    // Cannot fail: once the value is known to be a string, an unlisted word becomes Other. Only a
    // wrong JSON type is reported as an error.
    out = status_named(name);
    return {};
  }
  template <class W>
  static void write(W& w, ToolCallStatus v) {
    w.string(status_name(v));
  }
  static ToolCallStatus status_named(std::string_view name);
  static std::string_view status_name(ToolCallStatus status);
};

// Null read as the member's empty value; anything else by T's own codec.
template <class T>
struct NullAsDefault {
  template <class S>
  static json::Status read(S& s, T& out) {
    // Peeked before anything is consumed, since the null and T's own codec are read by different
    // calls. Assigning T{} also clears whatever the member held before.
    if (s.peek_kind() == json::Kind::Null) {
      out = T{};
      return s.read_null(json::Expect{"null"});
    }
    return json::Codec<T>::read(s, out);
  }
  template <class W>
  static void write(W& w, const T& v) {
    json::Codec<T>::write(w, v);
  }
};

// ---------------------------------------------------------------- fx's "_meta"

struct Recovery {
  std::string state;  // "failed" and "recovered" end a recovery
  // Optional, so that an attempt of 0 stays distinct from no attempt given.
  std::optional<uint32_t> attempt;
  std::optional<std::string> need;
  std::optional<std::string> message;

  friend bool operator==(const Recovery&, const Recovery&) = default;
};
// Every key has a default, so {"state":"recovered"} alone reads well and leaves attempt, need and
// message at none.
NOLM_JSON_RECORD(Recovery, "Recovery", field("state", &Recovery::state, kDefault),
                 field("attempt", &Recovery::attempt, kDefault),
                 field("need", &Recovery::need, kDefault),
                 field("message", &Recovery::message, kDefault))

// "modelResponseRecovery" tells absent (nothing to report), null (a model
// request starts) and an object apart.
struct RecoveryReport {
  enum class Is : uint8_t { Absent, Null, Given };
  // The codec sets Null or Given when the key is there; with the key missing it does not run and
  // this initial value remains.
  Is is = Is::Absent;
  // Filled in only for Given; with Absent or Null it stays as constructed and carries no news.
  Recovery recovery;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

// An optional<Recovery> would fold a missing key and a null into one value, and the start of a
// model request would be lost. This codec keeps them apart by recording which case it met.
struct RecoveryReportCodec {
  template <class S>
  static json::Status read(S& s, RecoveryReport& out) {
    if (s.peek_kind() == json::Kind::Null) {
      out.is = RecoveryReport::Is::Null;
      return s.read_null(json::Expect{"null"});
    }
    out.is = RecoveryReport::Is::Given;
    return json::Codec<Recovery>::read(s, out.recovery);
  }
  template <class W>
  static void write(W& w, const RecoveryReport& v) {
    // Absent and Null are both written as null, so the distinction between them exists only on
    // reading.
    if (v.is == RecoveryReport::Is::Given) {
      json::Codec<Recovery>::write(w, v.recovery);
    } else {
      w.null();
    }
  }
};

struct FxInfoMeta {
  RecoveryReport model_response_recovery;

  friend bool operator==(const FxInfoMeta&, const FxInfoMeta&) = default;
};
NOLM_JSON_RECORD(FxInfoMeta, "FxInfoMeta",
                 field<RecoveryReportCodec>("modelResponseRecovery",
                                            &FxInfoMeta::model_response_recovery, kDefault))

struct InfoMeta {
  // The nesting follows the wire path _meta.fx.modelResponseRecovery.
  // {"_meta":{"fx":{"modelResponseRecovery":null}}} ends as Null, while {"_meta":{"fx":{}}} and a
  // missing "_meta" both end as Absent, since each level has a default.
  FxInfoMeta fx;

  friend bool operator==(const InfoMeta&, const InfoMeta&) = default;
};
NOLM_JSON_RECORD(InfoMeta, "InfoMeta", field("fx", &InfoMeta::fx, kDefault))

struct McpIdentity {
  std::string server;
  std::string tool;

  friend bool operator==(const McpIdentity&, const McpIdentity&) = default;
};
NOLM_JSON_RECORD(McpIdentity, "McpIdentity", field("server", &McpIdentity::server, kDefault),
                 field("tool", &McpIdentity::tool, kDefault))

struct FxToolCall {
  // Stays none for a tool call without an "mcp" entry, which tells it apart from one whose server
  // and tool are merely empty strings.
  std::optional<McpIdentity> mcp;

  friend bool operator==(const FxToolCall&, const FxToolCall&) = default;
};
NOLM_JSON_RECORD(FxToolCall, "FxToolCall", field("mcp", &FxToolCall::mcp, kDefault))

struct FxToolCallMeta {
  FxToolCall tool_call;

  friend bool operator==(const FxToolCallMeta&, const FxToolCallMeta&) = default;
};
NOLM_JSON_RECORD(FxToolCallMeta, "FxToolCallMeta",
                 field("toolCall", &FxToolCallMeta::tool_call, kDefault))

struct ToolCallMeta {
  // Together with the two structs above this spells the path _meta.fx.toolCall.mcp. Each step has
  // a default, so a tool call without "_meta" still reads.
  FxToolCallMeta fx;

  friend bool operator==(const ToolCallMeta&, const ToolCallMeta&) = default;
};
NOLM_JSON_RECORD(ToolCallMeta, "ToolCallMeta", field("fx", &ToolCallMeta::fx, kDefault))

struct CommandResult {
  // Signed, so a negative exit code is kept; none means that no code was given, which is not the
  // same as 0.
  std::optional<int64_t> exit_code;
  std::optional<uint64_t> duration_ms;

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};
NOLM_JSON_RECORD(CommandResult, "CommandResult",
                 field("exit_code", &CommandResult::exit_code, kDefault),
                 field("duration_ms", &CommandResult::duration_ms, kDefault))

// ---------------------------------------------------------------- session updates

namespace update {

// The content has no default, unlike the message id: a chunk without an id is still usable text,
// one without content is not.
struct AgentMessageChunk {
  std::optional<std::string> message_id;
  ContentBlock content;

  friend bool operator==(const AgentMessageChunk&, const AgentMessageChunk&) = default;
};
NOLM_JSON_RECORD(AgentMessageChunk, "AgentMessageChunk",
                 field("messageId", &AgentMessageChunk::message_id, kDefault),
                 field("content", &AgentMessageChunk::content))

struct AgentThoughtChunk {
  ContentBlock content;

  friend bool operator==(const AgentThoughtChunk&, const AgentThoughtChunk&) = default;
};
NOLM_JSON_RECORD(AgentThoughtChunk, "AgentThoughtChunk",
                 field("content", &AgentThoughtChunk::content))

struct ToolCall {
  std::string tool_call_id;
  std::optional<std::string> name;
  // Other both when the key is missing and when the word is not a known kind, so readers of this
  // member cannot tell the two apart.
  ToolKind kind = ToolKind::Other;
  std::optional<nlohmann::json> raw_input;  // null reads as none
  ToolCallMeta meta;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
NOLM_JSON_RECORD(ToolCall, "ToolCall", field("toolCallId", &ToolCall::tool_call_id),
                 field("name", &ToolCall::name, kDefault),
                 field<ToolKindText>("kind", &ToolCall::kind, kDefault),
                 field("rawInput", &ToolCall::raw_input, kDefault),
                 field("_meta", &ToolCall::meta, kDefault))

struct ToolCallUpdate {
  std::string tool_call_id;
  // None means that this update says nothing about the status; Other means that it gave a word
  // outside the known ones. Code that looks for the end of a tool call should test for Completed
  // or Failed explicitly.
  std::optional<ToolCallStatus> status;
  std::vector<ToolContent> content;
  std::optional<CommandResult> command_result;

  friend bool operator==(const ToolCallUpdate&, const ToolCallUpdate&) = default;
};

// ToolCallStatusText accepts strings alone, so a null status would be an error through it. Here
// null is taken first and gives none, and a string is passed on to that codec.
struct OptionalStatusText {
  template <class S>
  static json::Status read(S& s, std::optional<ToolCallStatus>& out) {
    if (s.peek_kind() == json::Kind::Null) {
      out.reset();
      return s.read_null(json::Expect{"null"});
    }
    ToolCallStatus status{};
    if (auto st = ToolCallStatusText::read(s, status); !st) return st;
    out = status;
    return {};
  }
  template <class W>
  static void write(W& w, const std::optional<ToolCallStatus>& v) {
    if (v) {
      ToolCallStatusText::write(w, *v);
    } else {
      w.null();
    }
  }
};

// "command_result" really is in snake case among camel case keys. As it has a default, a changed
// spelling would raise no error and just leave the member at none. A null "content" counts as an
// empty list.
NOLM_JSON_RECORD(ToolCallUpdate, "ToolCallUpdate",
                 field("toolCallId", &ToolCallUpdate::tool_call_id),
                 field<OptionalStatusText>("status", &ToolCallUpdate::status, kDefault),
                 field<NullAsDefault<std::vector<ToolContent>>>("content", &ToolCallUpdate::content,
                                                                kDefault),
                 field("command_result", &ToolCallUpdate::command_result, kDefault))

struct SessionInfoUpdate {
  // Holds the "_meta" part alone; its recovery report is what distinguishes one such update from
  // another here.
  InfoMeta meta;

  friend bool operator==(const SessionInfoUpdate&, const SessionInfoUpdate&) = default;
};
NOLM_JSON_RECORD(SessionInfoUpdate, "SessionInfoUpdate",
                 field("_meta", &SessionInfoUpdate::meta, kDefault))

struct UsageUpdate {
  // Both counts are optional, so a missing one is not mistaken for 0, for instance when a share of
  // size is worked out.
  std::optional<uint64_t> used;
  std::optional<uint64_t> size;

  friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
};
NOLM_JSON_RECORD(UsageUpdate, "UsageUpdate", field("used", &UsageUpdate::used, kDefault),
                 field("size", &UsageUpdate::size, kDefault))

// Kinds read and dropped: whatever their objects hold is skipped unread.
struct AvailableCommandsUpdate {
  friend bool operator==(const AvailableCommandsUpdate&, const AvailableCommandsUpdate&) = default;
};
NOLM_JSON_RECORD(AvailableCommandsUpdate, "AvailableCommandsUpdate")
struct UserMessageChunk {
  friend bool operator==(const UserMessageChunk&, const UserMessageChunk&) = default;
};
NOLM_JSON_RECORD(UserMessageChunk, "UserMessageChunk")
struct CurrentModeUpdate {
  friend bool operator==(const CurrentModeUpdate&, const CurrentModeUpdate&) = default;
};
NOLM_JSON_RECORD(CurrentModeUpdate, "CurrentModeUpdate")
struct Plan {
  friend bool operator==(const Plan&, const Plan&) = default;
};
NOLM_JSON_RECORD(Plan, "Plan")

// A kind this version does not know; the reader reports it instead of
// mapping it.
struct Unknown {
  // Not listed as a field below, so it is not read from a key of that name. The output reader
  // takes the kind for its log from the raw line instead.
  std::string wire_tag;

  friend bool operator==(const Unknown&, const Unknown&) = default;
};
NOLM_JSON_RECORD(Unknown, "Unknown")

using SessionUpdate = std::variant<AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate,
                                   SessionInfoUpdate, UsageUpdate, AvailableCommandsUpdate,
                                   UserMessageChunk, CurrentModeUpdate, Plan, Unknown>;
// Tags pair with the variant's alternatives by position, and catch_all is the zero-based index of
// Unknown: 11 alternatives, so index 10. A new kind goes at the same place in the variant and in
// the tags, before Unknown, with both 11 and 10 raised by one.
NOLM_JSON_UNION(SessionUpdate,
                (UnionDesc<SessionUpdate, 11>{
                    .name = "SessionUpdate",
                    .tag_key = "sessionUpdate",
                    .tags = {"agent_message_chunk", "agent_thought_chunk", "tool_call",
                             "tool_call_update", "session_info_update", "usage_update",
                             "available_commands_update", "user_message_chunk",
                             "current_mode_update", "plan", "unknown"},
                    .catch_all = 10}))

}  // namespace update

using update::SessionUpdate;

// The "params" object of an update line. Its "update" has no default, as a notification without
// one has nothing to pass on.
struct UpdateNotification {
  SessionUpdate update;

  friend bool operator==(const UpdateNotification&, const UpdateNotification&) = default;
};
NOLM_JSON_RECORD(UpdateNotification, "UpdateNotification",
                 field("update", &UpdateNotification::update))

// ---------------------------------------------------------------- requests and replies

struct ToolCallRef {
  // Has a default here, unlike in ToolCall and ToolCallUpdate: a permission request can still be
  // shown and answered without it, because the answer goes by the RPC id.
  std::string tool_call_id;
  std::optional<std::string> name;
  ToolKind kind = ToolKind::Other;
  std::optional<nlohmann::json> raw_input;

  friend bool operator==(const ToolCallRef&, const ToolCallRef&) = default;
};
NOLM_JSON_RECORD(ToolCallRef, "ToolCallRef",
                 field("toolCallId", &ToolCallRef::tool_call_id, kDefault),
                 field("name", &ToolCallRef::name, kDefault),
                 field<ToolKindText>("kind", &ToolCallRef::kind, kDefault),
                 field("rawInput", &ToolCallRef::raw_input, kDefault))

struct PermissionChoice {
  // The one required key of a choice: it is the value by which an answer names the choice, while
  // name and kind may be left empty.
  std::string option_id;
  std::string name;
  std::string kind;

  friend bool operator==(const PermissionChoice&, const PermissionChoice&) = default;
};
NOLM_JSON_RECORD(PermissionChoice, "PermissionChoice",
                 field("optionId", &PermissionChoice::option_id),
                 field("name", &PermissionChoice::name, kDefault),
                 field("kind", &PermissionChoice::kind, kDefault))

struct PermissionRequest {
  // Both members have defaults, so a request with neither key still reads, as an unnamed tool with
  // no choices, and gets a card instead of being cancelled as unreadable.
  ToolCallRef tool_call;
  std::vector<PermissionChoice> options;

  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};
NOLM_JSON_RECORD(PermissionRequest, "PermissionRequest",
                 field("toolCall", &PermissionRequest::tool_call, kDefault),
                 field("options", &PermissionRequest::options, kDefault))

struct PromptUsage {
  // Each count is optional by itself, so a provider that reports no cache or reasoning tokens
  // leaves none there and not 0.
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;

  friend bool operator==(const PromptUsage&, const PromptUsage&) = default;
};
NOLM_JSON_RECORD(PromptUsage, "PromptUsage",
                 field("inputTokens", &PromptUsage::input_tokens, kDefault),
                 field("outputTokens", &PromptUsage::output_tokens, kDefault),
                 field("cacheReadTokens", &PromptUsage::cache_read_tokens, kDefault),
                 field("cacheWriteTokens", &PromptUsage::cache_write_tokens, kDefault),
                 field("reasoningTokens", &PromptUsage::reasoning_tokens, kDefault))

struct PromptResponse {
  // Empty when the reply gave no "stopReason" or when its result could not be read; in both cases
  // check_prompt_reply still reports the prompt as done.
  std::string stop_reason;
  std::optional<PromptUsage> usage;

  friend bool operator==(const PromptResponse&, const PromptResponse&) = default;
};
NOLM_JSON_RECORD(PromptResponse, "PromptResponse",
                 field("stopReason", &PromptResponse::stop_reason, kDefault),
                 field("usage", &PromptResponse::usage, kDefault))

// The params of a "session/update" line, read from the whole line so that a
// key given twice anywhere is refused.
Result<UpdateNotification> read_update_line(std::string_view line);
// The params of a "session/request_permission" line, read the same way.
Result<PermissionRequest> read_permission_line(std::string_view line);

}  // namespace nolm::fx
