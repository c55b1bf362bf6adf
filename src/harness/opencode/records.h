/*
 * Ties each JSON object to a plain struct through the descriptor beside it and joins the update
 * structs in one variant. A notification is read from the outside in: UpdateNotification takes the
 * session id, UpdateObject insists on an object, the union codec picks the alternative by its
 * "sessionUpdate" tag, and that struct's own descriptor reads the fields. The structs only hold
 * values and compare member by member. The answer to a prompt takes a separate path into
 * PromptResponse, whose reader has no error to return.
 */
#pragma once
// OpenCode's "session/update" notifications and its answer to a prompt, read
// strictly: a listed key twice, a missing required key or a value of the
// wrong type fails the whole notification; an unlisted update kind reads as
// Unknown and a kind without fields skips its body unread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/codex/acp.h"
#include "json/codec.h"
#include "json/value.h"

namespace nolm::opencode {

using codex::ContentBlock;
using codex::Location;
using codex::ToolCallStatus;
using codex::ToolContent;
using codex::ToolKind;

struct RawOutput {
  std::optional<std::string> output;
  // Stays free JSON, so its inner shape can vary without failing the read, while output has to be
  // a string when it is given.
  std::optional<nlohmann::json> metadata;
  friend bool operator==(const RawOutput&, const RawOutput&) = default;
};
// Without the array form only an object with named keys is taken, not a list of the values by
// position. The same goes for the other records here that carry this call.
NOLM_JSON_RECORD_DESC(RawOutput, record<RawOutput>("RawOutput", field("output", &RawOutput::output),
                                                   field("metadata", &RawOutput::metadata))
                                     .without_array_form())

struct AvailableCommand {
  std::string name;
  std::string description;
  friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};
// With kDefault on both keys, {"name": "init"} reads as that name with an empty description
// instead of failing the whole list of commands.
NOLM_JSON_RECORD_DESC(
    AvailableCommand,
    record<AvailableCommand>("AvailableCommand", field("name", &AvailableCommand::name, kDefault),
                             field("description", &AvailableCommand::description, kDefault))
        .without_array_form())

// A list that null leaves empty.
template <class T>
struct NullIsEmpty {
  // Deals with an explicit null only. A missing key does not get here, so the fields that use this
  // codec carry kDefault as well.
  template <class S>
  static json::Status read(S& s, std::vector<T>& out) {
    if (s.peek_kind() == json::Kind::Null) {
      // out may hold earlier elements, so it is emptied by hand. The null must still be consumed
      // afterwards, or the reader would stay in front of it and trip over whatever comes next.
      out.clear();
      return s.read_null(json::Expect{"null"});
    }
    return json::Codec<std::vector<T>>::read(s, out);
  }
  // Has no null case: a list that came from null is written as an empty vector, so the difference
  // is lost once it has been read.
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    json::Codec<std::vector<T>>::write(w, v);
  }
};

namespace update {

// Has the same fields as AgentThoughtChunk but must stay a type of its own, because std::get and
// std::holds_alternative pick an alternative by type and need each type to occur once in the
// variant.
struct AgentMessageChunk {
  ContentBlock content;
  std::optional<std::string> message_id;
  friend bool operator==(const AgentMessageChunk&, const AgentMessageChunk&) = default;
};
// The strings are the names on the wire and the member pointers say where the values go, so a
// member can be renamed freely but a string cannot. content is neither optional nor marked
// kDefault, so a chunk without it is refused.
NOLM_JSON_RECORD_DESC(AgentMessageChunk,
                      record<AgentMessageChunk>("AgentMessageChunk",
                                                field("content", &AgentMessageChunk::content),
                                                field("messageId", &AgentMessageChunk::message_id))
                          .without_array_form())
struct AgentThoughtChunk {
  ContentBlock content;
  std::optional<std::string> message_id;
  friend bool operator==(const AgentThoughtChunk&, const AgentThoughtChunk&) = default;
};
NOLM_JSON_RECORD_DESC(AgentThoughtChunk,
                      record<AgentThoughtChunk>("AgentThoughtChunk",
                                                field("content", &AgentThoughtChunk::content),
                                                field("messageId", &AgentThoughtChunk::message_id))
                          .without_array_form())
struct ToolCall {
  std::string tool_call_id;
  std::optional<std::string> title;
  // A call without "kind" keeps this initializer, so changing it changes what such a call reads
  // as.
  ToolKind kind = ToolKind::Other;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
NOLM_JSON_RECORD_DESC(ToolCall,
                      record<ToolCall>("ToolCall", field("toolCallId", &ToolCall::tool_call_id),
                                       field("title", &ToolCall::title),
                                       field("kind", &ToolCall::kind, kDefault))
                          .without_array_form())
struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<ToolCallStatus> status;
  // Optional, unlike ToolCall::kind: an update that leaves the kind out stays empty here and can
  // be told from one that says Other. Code that merges updates should overwrite the kind only when
  // it is set.
  std::optional<ToolKind> kind;
  std::optional<nlohmann::json> raw_input;
  // A missing key, null and [] all end up as an empty vector here and in content, so emptiness
  // does not show which of them was sent.
  std::vector<Location> locations;
  std::vector<ToolContent> content;
  std::optional<RawOutput> raw_output;
  friend bool operator==(const ToolCallUpdate&, const ToolCallUpdate&) = default;
};
// The two lists need both parts: NullIsEmpty accepts null and kDefault accepts a missing key.
// Dropping either one would make that case fail the whole notification.
NOLM_JSON_RECORD_DESC(
    ToolCallUpdate,
    record<ToolCallUpdate>(
        "ToolCallUpdate", field("toolCallId", &ToolCallUpdate::tool_call_id),
        field("status", &ToolCallUpdate::status), field("kind", &ToolCallUpdate::kind),
        field("rawInput", &ToolCallUpdate::raw_input),
        field<NullIsEmpty<Location>>("locations", &ToolCallUpdate::locations, kDefault),
        field<NullIsEmpty<ToolContent>>("content", &ToolCallUpdate::content, kDefault),
        field("rawOutput", &ToolCallUpdate::raw_output))
        .without_array_form())
struct UsageUpdate {
  uint64_t used = 0;
  // {"used": 1200} reads as used 1200 and size 0, so code that works out a share has to expect a
  // size of 0 before it divides.
  uint64_t size = 0;
  friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
};
NOLM_JSON_RECORD_DESC(UsageUpdate, record<UsageUpdate>("UsageUpdate",
                                                       field("used", &UsageUpdate::used, kDefault),
                                                       field("size", &UsageUpdate::size, kDefault))
                                       .without_array_form())
struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;
  friend bool operator==(const AvailableCommandsUpdate&, const AvailableCommandsUpdate&) = default;
};
NOLM_JSON_RECORD_DESC(
    AvailableCommandsUpdate,
    record<AvailableCommandsUpdate>("AvailableCommandsUpdate",
                                    field<NullIsEmpty<AvailableCommand>>(
                                        "availableCommands",
                                        &AvailableCommandsUpdate::available_commands, kDefault))
        .without_array_form())
struct SessionInfoUpdate {
  // Kept as free JSON from the "_meta" key. Its type is not checked on reading, so code that goes
  // into it must first see whether it is an object.
  std::optional<nlohmann::json> meta;
  friend bool operator==(const SessionInfoUpdate&, const SessionInfoUpdate&) = default;
};
NOLM_JSON_RECORD_DESC(SessionInfoUpdate,
                      record<SessionInfoUpdate>("SessionInfoUpdate",
                                                field("_meta", &SessionInfoUpdate::meta))
                          .without_array_form())

#define NOLM_OPENCODE_EMPTY_UPDATE(Name)                        \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };                                                            \
  NOLM_JSON_RECORD(Name, #Name)
NOLM_OPENCODE_EMPTY_UPDATE(ConfigOptionUpdate)
NOLM_OPENCODE_EMPTY_UPDATE(CurrentModeUpdate)
NOLM_OPENCODE_EMPTY_UPDATE(UserMessageChunk)
NOLM_OPENCODE_EMPTY_UPDATE(Plan)
NOLM_OPENCODE_EMPTY_UPDATE(Unknown)
#undef NOLM_OPENCODE_EMPTY_UPDATE

}  // namespace update

using OpenCodeUpdate =
    std::variant<update::AgentMessageChunk, update::AgentThoughtChunk, update::ToolCall,
                 update::ToolCallUpdate, update::UsageUpdate, update::AvailableCommandsUpdate,
                 update::ConfigOptionUpdate, update::CurrentModeUpdate, update::UserMessageChunk,
                 update::SessionInfoUpdate, update::Plan, update::Unknown>;

namespace update {
// The alternatives of the variant, tags and variant_names are matched by position:
// "tool_call_update" is the fourth tag, index 3, and ToolCallUpdate is the fourth alternative. A
// new kind has to go in at the same index in all three, with the count 12 raised. catch_all must
// keep pointing at Unknown: a tag such as "foo" matches none of the list and lands at index 11.
NOLM_JSON_UNION(OpenCodeUpdate,
                (UnionDesc<OpenCodeUpdate, 12>{
                    .name = "OpenCodeUpdate",
                    .tag_key = "sessionUpdate",
                    .tags = {"agent_message_chunk", "agent_thought_chunk", "tool_call",
                             "tool_call_update", "usage_update", "available_commands_update",
                             "config_option_update", "current_mode_update", "user_message_chunk",
                             "session_info_update", "plan", "unknown"},
                    .variant_names = {"AgentMessageChunk", "AgentThoughtChunk", "ToolCall",
                                      "ToolCallUpdate", "UsageUpdate", "AvailableCommandsUpdate",
                                      "ConfigOptionUpdate", "CurrentModeUpdate", "UserMessageChunk",
                                      "SessionInfoUpdate", "Plan", "Unknown"},
                    .catch_all = 11}))
}  // namespace update

// OpenCode sends an update only as an object: the array form that other
// tagged unions also accept is refused here.
struct UpdateObject {
  template <class S>
  static json::Status read(S& s, OpenCodeUpdate& out) {
    // Only peeks at the kind, so nothing is consumed and the union codec below still starts at the
    // beginning of the object.
    if (s.peek_kind() != json::Kind::Object)
      return std::unexpected(s.invalid_type(json::Expect{"internally tagged enum OpenCodeUpdate"}));
    return json::Codec<OpenCodeUpdate>::read(s, out);
  }
  template <class W>
  static void write(W& w, const OpenCodeUpdate& v) {
    json::Codec<OpenCodeUpdate>::write(w, v);
  }
};

struct UpdateNotification {
  std::string session_id;
  // Required, unlike the session id. A default-constructed notification holds an
  // AgentMessageChunk, the variant's first alternative, so that alternative alone does not prove
  // that a message came in.
  OpenCodeUpdate update;
  friend bool operator==(const UpdateNotification&, const UpdateNotification&) = default;
};
// Naming UpdateObject as the field's codec is what puts the object check in the path; a plain
// field would go straight to the union codec. A notification without "sessionId" still reads, with
// an empty id, so code that looks sessions up by it has to expect that.
NOLM_JSON_RECORD_DESC(
    UpdateNotification,
    record<UpdateNotification>("UpdateNotification",
                               field("sessionId", &UpdateNotification::session_id, kDefault),
                               field<UpdateObject>("update", &UpdateNotification::update))
        .without_array_form())

// Token counts of OpenCode's answer to a prompt.
struct PromptUsage {
  // The four counts are optional so that one OpenCode did not report stays distinct from a
  // reported 0. Sums have to choose what an empty count means.
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cached_read_tokens;
  std::optional<uint64_t> thought_tokens;
  friend bool operator==(const PromptUsage&, const PromptUsage&) = default;
};
NOLM_JSON_RECORD_DESC(
    PromptUsage,
    record<PromptUsage>("PromptUsage", field("inputTokens", &PromptUsage::input_tokens),
                        field("outputTokens", &PromptUsage::output_tokens),
                        field("cachedReadTokens", &PromptUsage::cached_read_tokens),
                        field("thoughtTokens", &PromptUsage::thought_tokens))
        .without_array_form())

struct PromptResponse {
  // Empty when the key is missing and also when the whole answer was unreadable, so an empty
  // reason says nothing about how the turn ended.
  std::string stop_reason;
  std::optional<PromptUsage> usage;
  friend bool operator==(const PromptResponse&, const PromptResponse&) = default;
};
NOLM_JSON_RECORD_DESC(PromptResponse,
                      record<PromptResponse>("PromptResponse",
                                             field("stopReason", &PromptResponse::stop_reason,
                                                   kDefault),
                                             field("usage", &PromptResponse::usage))
                          .without_array_form())

// From a value held as read (duplicate keys still visible) or built.
Result<UpdateNotification> read_update_notification(const json::Value& params);
// An nlohmann::json object holds one value per key, so a repeated key is already gone by the time
// it gets here. Only the json::Value overload can refuse duplicates.
Result<UpdateNotification> read_update_notification(const nlohmann::json& params);
// Takes the inner update object alone, without the notification around it, so there is no session
// id to go with the result.
Result<OpenCodeUpdate> read_opencode_update(const nlohmann::json& update);
// An unreadable answer counts as an empty one.
PromptResponse read_prompt_response(const nlohmann::json& result);

}  // namespace nolm::opencode
