/*
 * Describes each JSON shape twice, as a struct and as the list of keys that the shared codec reads
 * into it and writes from it. Reading starts at ClaudeCodeEvent and goes down by tag: "type" picks
 * the line, "subtype" the kind of system line, result line or control request, and further "type"
 * tags the frames, blocks and deltas inside. Contents that may be a text or a list have no tag, so
 * two codecs here choose by the JSON kind. Order matters: a codec must be declared before the
 * record that uses it, hence the reopened namespaces.
 */
#pragma once
// The records of Claude Code's stream-json output: one `ClaudeCodeEvent` per
// line, tagged by "type"; system and result lines hold a second union tagged
// by "subtype". Every record is read by the shared JSON layer: keys match
// exactly, unknown keys are skipped, an unknown tag falls to the union's
// catch-all (except in `PermissionUpdate`). Values passed on without
// interpretation (tool inputs and results, control responses, MCP messages)
// are kept whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "records/session_info.h"

namespace nolm::claude_code {

// Field codec: JSON null reads as the member's default (the result lines'
// lenient keys and the counts of `Usage`).
struct NullAsDefault {
  // Peeks before reading, so the value is still there for the ordinary codec when it is not null.
  // A null resets out even if it held something, and must then be consumed, or the reader would
  // stop at it instead of the next key.
  template <class S, class M>
  static json::Status read(S& s, M& out) {
    if (s.peek_kind() == json::Kind::Null) {
      out = M{};
      return s.read_null(json::Expect{"null"});
    }
    // Only null is lenient: a count given as null becomes 0 and 12 stays 12, while a value of the
    // wrong kind is still left to the ordinary codec to judge.
    return json::Codec<M>::read(s, out);
  }
  // Writing does not mirror reading: a null that was read as 0 goes out as 0.
  template <class W, class M>
  static void write(W& w, const M& v) {
    json::Codec<M>::write(w, v);
  }
};

// ---------------------------------------------------------------- content

namespace block {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text))
struct Thinking {
  std::string thinking;  // the signature is not kept
  friend bool operator==(const Thinking&, const Thinking&) = default;
};
// kDefault lets a thinking block without its text read as an empty one; the text block above has
// no such leniency.
NOLM_JSON_RECORD(Thinking, "Thinking", field("thinking", &Thinking::thinking, kDefault))
struct ToolUse {
  // A later tool result names this id in its tool_use_id, which is how a call and its outcome are
  // paired.
  std::string id;
  std::string name;
  nlohmann::json input;  // absent reads as null
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
NOLM_JSON_RECORD(ToolUse, "ToolUse", field("id", &ToolUse::id), field("name", &ToolUse::name),
                 field("input", &ToolUse::input, kDefault))
struct Unrecognized {
  // Keeps nothing of the block, not even its tag. dispatch logs unknown lines and unknown system
  // and result subtypes, but does not look inside messages, so such a block passes without a log
  // entry there.
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace block

using ContentBlock =
    std::variant<block::Text, block::Thinking, block::ToolUse, block::Unrecognized>;
namespace block {
// Tags, names and variant alternatives correspond by position. "tool_use" is tag 2 and gives the
// alternative at index 2, ToolUse; "image" is in no tag and gives index 3. A new kind of block
// needs a place in the variant and both lists, a larger count, and a catch_all moved to match.
NOLM_JSON_UNION(ContentBlock, (UnionDesc<ContentBlock, 4>{
                                  .name = "ContentBlock",
                                  .tag_key = "type",
                                  .tags = {"text", "thinking", "tool_use", "unrecognized"},
                                  .variant_names = {"Text", "Thinking", "ToolUse", "Unrecognized"},
                                  .catch_all = 3}))
}  // namespace block

namespace delta {
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
NOLM_JSON_RECORD(TextDelta, "TextDelta", field("text", &TextDelta::text))
struct InputJsonDelta {
  // A fragment that need not be valid JSON by itself, so it stays text. Only the joined pieces can
  // be parsed: {"pa and th":"a"} make {"path":"a"}.
  std::string partial_json;
  friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
};
NOLM_JSON_RECORD(InputJsonDelta, "InputJsonDelta",
                 field("partial_json", &InputJsonDelta::partial_json))
struct ThinkingDelta {
  std::string thinking;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
NOLM_JSON_RECORD(ThinkingDelta, "ThinkingDelta", field("thinking", &ThinkingDelta::thinking))
struct SignatureDelta {
  std::string signature;
  friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
};
NOLM_JSON_RECORD(SignatureDelta, "SignatureDelta", field("signature", &SignatureDelta::signature))
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace delta

using ContentDelta = std::variant<delta::TextDelta, delta::InputJsonDelta, delta::ThinkingDelta,
                                  delta::SignatureDelta, delta::Unrecognized>;
namespace delta {
// Five alternatives with the catch-all last, at index 4, so an unknown delta still leaves a
// readable frame with its block index.
NOLM_JSON_UNION(ContentDelta, (UnionDesc<ContentDelta, 5>{
                                  .name = "ContentDelta",
                                  .tag_key = "type",
                                  .tags = {"text_delta", "input_json_delta", "thinking_delta",
                                           "signature_delta", "unrecognized"},
                                  .variant_names = {"TextDelta", "InputJsonDelta", "ThinkingDelta",
                                                    "SignatureDelta", "Unrecognized"},
                                  .catch_all = 4}))
}  // namespace delta

// The message a message_start frame opens: only its id is read.
struct StreamMessage {
  std::string id;
  friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};
NOLM_JSON_RECORD(StreamMessage, "StreamMessage", field("id", &StreamMessage::id))

namespace frame {
struct MessageStart {
  // The block frames that follow carry an index and no message id, so whoever reads them has to
  // remember this one.
  StreamMessage message;
  friend bool operator==(const MessageStart&, const MessageStart&) = default;
};
NOLM_JSON_RECORD(MessageStart, "MessageStart", field("message", &MessageStart::message))
struct ContentBlockStart {
  // The block's place in its message. The start, the deltas and the stop of one block share it, so
  // it is the key for putting pieces together: a delta with index 1 belongs to the block that
  // started with index 1.
  uint32_t index = 0;
  ContentBlock content_block;
  friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
};
NOLM_JSON_RECORD(ContentBlockStart, "ContentBlockStart", field("index", &ContentBlockStart::index),
                 field("content_block", &ContentBlockStart::content_block))
struct ContentBlockDelta {
  uint32_t index = 0;
  ContentDelta delta;
  friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
};
NOLM_JSON_RECORD(ContentBlockDelta, "ContentBlockDelta", field("index", &ContentBlockDelta::index),
                 field("delta", &ContentBlockDelta::delta))
struct ContentBlockStop {
  uint32_t index = 0;
  friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
};
NOLM_JSON_RECORD(ContentBlockStop, "ContentBlockStop", field("index", &ContentBlockStop::index))
struct MessageDelta {
  // Known but empty: the stop reason and token counts such a frame carries are skipped as unknown
  // keys, and the result line has its own.
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};
NOLM_JSON_RECORD(MessageDelta, "MessageDelta")
struct MessageStop {
  friend bool operator==(const MessageStop&, const MessageStop&) = default;
};
NOLM_JSON_RECORD(MessageStop, "MessageStop")
struct Unrecognized {
  // An unknown frame is kept as this value instead of failing the line, so one new frame type does
  // not cost the rest of the StreamEvent.
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace frame

using StreamFrame = std::variant<frame::MessageStart, frame::ContentBlockStart,
                                 frame::ContentBlockDelta, frame::ContentBlockStop,
                                 frame::MessageDelta, frame::MessageStop, frame::Unrecognized>;
namespace frame {
// Seven tags for seven alternatives, matched by position. This "type" sits inside the "event"
// object of a stream_event line and is separate from the "type" of the line itself.
NOLM_JSON_UNION(StreamFrame,
                (UnionDesc<StreamFrame, 7>{
                    .name = "StreamFrame",
                    .tag_key = "type",
                    .tags = {"message_start", "content_block_start", "content_block_delta",
                             "content_block_stop", "message_delta", "message_stop", "unrecognized"},
                    .variant_names = {"MessageStart", "ContentBlockStart", "ContentBlockDelta",
                                      "ContentBlockStop", "MessageDelta", "MessageStop",
                                      "Unrecognized"},
                    .catch_all = 6}))
}  // namespace frame

// ---------------------------------------------------------------- user content

struct ImageSource {
  std::string data;  // as Claude Code sent it; absent reads as empty
  std::optional<std::string> media_type;
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};
NOLM_JSON_RECORD(ImageSource, "ImageSource", field("data", &ImageSource::data, kDefault),
                 field("media_type", &ImageSource::media_type))

struct UserContentBlock;

// A tool result's body: a text, a list of blocks, or nothing (absent or null).
struct ToolResultContent {
  // Says which of the two members counts. Reading fills only the matching one, so for Blocks the
  // text stays empty, and code that builds a value by hand must set form too, since writing goes
  // by form alone.
  enum class Form : uint8_t { Missing, Text, Blocks };
  Form form = Form::Missing;
  std::string text;
  // UserContentBlock is only declared at this point. std::vector allows an incomplete element type
  // as long as nothing uses its members before the type is complete.
  std::vector<UserContentBlock> blocks;
  // Declared here and defined further down, once UserContentBlock is complete and its elements can
  // be compared.
  friend bool operator==(const ToolResultContent&, const ToolResultContent&);
};

namespace user_block {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text))
struct ToolResult {
  // Names the ToolUse block this is the result of.
  std::string tool_use_id;
  ToolResultContent content;
  // Three states: true, false, and not given; to operator== none is not the same as false.
  std::optional<bool> is_error;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct Image {
  ImageSource source;
  friend bool operator==(const Image&, const Image&) = default;
};
NOLM_JSON_RECORD(Image, "Image", field("source", &Image::source))
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace user_block

}  // namespace nolm::claude_code

namespace nolm::json {
// Declared ahead of ToolResult's description, which uses it for "content". A specialization that
// appeared after the primary template had been used for the type would be ill-formed. The bodies
// follow once UserContentBlock has a codec of its own.
template <>
struct Codec<claude_code::ToolResultContent> {
  template <class S>
  static Status read(S& s, claude_code::ToolResultContent& out);
  template <class W>
  static void write(W& w, const claude_code::ToolResultContent& v);
};
}  // namespace nolm::json

namespace nolm::claude_code::user_block {
// Described apart from its struct because the codec for "content" had to be declared first.
// kDefault keeps the form Missing when the key is absent, and the codec gives the same form for
// null, so the two cannot be told apart afterwards.
NOLM_JSON_RECORD(ToolResult, "ToolResult", field("tool_use_id", &ToolResult::tool_use_id),
                 field("content", &ToolResult::content, kDefault),
                 field("is_error", &ToolResult::is_error))
}  // namespace nolm::claude_code::user_block

namespace nolm::claude_code {

using UserContentBlockKind = std::variant<user_block::Text, user_block::ToolResult,
                                          user_block::Image, user_block::Unrecognized>;
namespace user_block {
// The alias is a std::variant, and argument-dependent lookup for it searches the namespaces of its
// alternatives, so the description is placed in user_block. "tool_use" is not among these tags and
// reads as Unrecognized, at index 3.
NOLM_JSON_UNION(UserContentBlockKind,
                (UnionDesc<UserContentBlockKind, 4>{
                    .name = "UserContentBlock",
                    .tag_key = "type",
                    .tags = {"text", "tool_result", "image", "unrecognized"},
                    .variant_names = {"Text", "ToolResult", "Image", "Unrecognized"},
                    .catch_all = 3}))
}  // namespace user_block

// A struct around the union, so that a tool result may hold blocks.
struct UserContentBlock {
  // The type is recursive: a block may be a ToolResult, whose content is again a list of blocks.
  // An alias cannot be declared ahead of its definition, a struct can, so this wrapper closes the
  // circle.
  UserContentBlockKind kind;
  friend bool operator==(const UserContentBlock&, const UserContentBlock&) = default;
};

inline bool operator==(const ToolResultContent& a, const ToolResultContent& b) {
  // The unused member counts as well, so two values are equal only if a leftover text or list
  // matches too.
  return a.form == b.form && a.text == b.text && a.blocks == b.blocks;
}

// A user message's body: a plain text or a list of blocks.
struct UserContent {
  // There is no Missing form: a user message whose content is null is refused, while a tool
  // result's null is accepted.
  enum class Form : uint8_t { Text, Blocks };
  Form form = Form::Text;
  std::string text;
  std::vector<UserContentBlock> blocks;
  friend bool operator==(const UserContent&, const UserContent&) = default;
};

}  // namespace nolm::claude_code

namespace nolm::json {
template <>
struct Codec<claude_code::UserContentBlock> {
  template <class S>
  static Status read(S& s, claude_code::UserContentBlock& out) {
    // The wrapper adds no level to the JSON: a block is written and read as its bare union,
    // {"type":"text","text":"hi"}.
    return Codec<claude_code::UserContentBlockKind>::read(s, out.kind);
  }
  template <class W>
  static void write(W& w, const claude_code::UserContentBlock& v) {
    Codec<claude_code::UserContentBlockKind>::write(w, v.kind);
  }
};

template <class S>
Status Codec<claude_code::ToolResultContent>::read(S& s, claude_code::ToolResultContent& out) {
  using Form = claude_code::ToolResultContent::Form;
  // The kind of the next token decides the form, so nothing is read twice or tried in turn. form
  // is set before the value is read, which means that out may be half filled after an error and
  // should not be used.
  switch (s.peek_kind()) {
    case Kind::Null:
      out.form = Form::Missing;
      return s.read_null(Expect{"null"});
    case Kind::String:
      out.form = Form::Text;
      return s.read_string(out.text, Expect{"a string"});
    case Kind::Array:
      out.form = Form::Blocks;
      // An error inside the list is not passed on: it leaves the switch and becomes the general
      // message below, which does not say which block it was.
      if (Codec<std::vector<claude_code::UserContentBlock>>::read(s, out.blocks)) return {};
      break;
    default:
      // A value of another kind, such as a number or an object, is consumed before it is refused.
      // If skipping it fails, that error is returned instead of the one below.
      if (auto skipped = s.skip(); !skipped) return skipped;
      break;
  }
  return std::unexpected(
      s.fix(custom_error("data did not match any variant of untagged enum ToolResultContent")));
}

template <class W>
void Codec<claude_code::ToolResultContent>::write(W& w, const claude_code::ToolResultContent& v) {
  using Form = claude_code::ToolResultContent::Form;
  // Writing follows form alone: an empty text goes out as "", an empty list as [], and Missing as
  // null.
  if (v.form == Form::Text) return w.string(v.text);
  if (v.form == Form::Blocks)
    return Codec<std::vector<claude_code::UserContentBlock>>::write(w, v.blocks);
  w.null();
}

template <>
struct Codec<claude_code::UserContent> {
  template <class S>
  static Status read(S& s, claude_code::UserContent& out) {
    // Same choice as for ToolResultContent but with no case for null, which therefore lands in
    // default and is refused.
    switch (s.peek_kind()) {
      case Kind::String:
        out.form = claude_code::UserContent::Form::Text;
        return s.read_string(out.text, Expect{"a string"});
      case Kind::Array:
        out.form = claude_code::UserContent::Form::Blocks;
        if (Codec<std::vector<claude_code::UserContentBlock>>::read(s, out.blocks)) return {};
        break;
      default:
        if (auto skipped = s.skip(); !skipped) return skipped;
        break;
    }
    return std::unexpected(
        s.fix(custom_error("data did not match any variant of untagged enum UserContent")));
  }
  template <class W>
  static void write(W& w, const claude_code::UserContent& v) {
    if (v.form == claude_code::UserContent::Form::Text) return w.string(v.text);
    Codec<std::vector<claude_code::UserContentBlock>>::write(w, v.blocks);
  }
};
}  // namespace nolm::json

namespace nolm::claude_code {

// ---------------------------------------------------------------- messages and usage

// Token counts of a message or a result; absent or null counts read as 0.
struct Usage {
  // In the Claude API this leaves out the cached tokens. With 10 here, 900 read from the cache and
  // 90 written to it, the whole prompt was 1000 tokens.
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t cache_creation_input_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
// Two separate leniencies are needed: kDefault for a key that is absent, NullAsDefault for one
// that is null. {"input_tokens":null,"output_tokens":5} reads as 0, 5, 0, 0.
NOLM_JSON_RECORD(Usage, "Usage",
                 field<NullAsDefault>("input_tokens", &Usage::input_tokens, kDefault),
                 field<NullAsDefault>("output_tokens", &Usage::output_tokens, kDefault),
                 field<NullAsDefault>("cache_read_input_tokens", &Usage::cache_read_input_tokens,
                                      kDefault),
                 field<NullAsDefault>("cache_creation_input_tokens",
                                      &Usage::cache_creation_input_tokens, kDefault))

struct AssistantMessage {
  std::string id;
  std::string model;
  std::string role;
  // The finished blocks, as opposed to the pieces in the stream frames; an unknown kind of block
  // keeps its place in the list as Unrecognized, so positions do not shift.
  std::vector<ContentBlock> content;
  // None means that the message reported no counts, which differs from a Usage full of zeros.
  std::optional<Usage> usage;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
NOLM_JSON_RECORD(AssistantMessage, "AssistantMessage", field("id", &AssistantMessage::id),
                 field("model", &AssistantMessage::model), field("role", &AssistantMessage::role),
                 field("content", &AssistantMessage::content),
                 field("usage", &AssistantMessage::usage))

struct UserMessage {
  // The role is not kept; the line type already says whose message it is.
  UserContent content;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
NOLM_JSON_RECORD(UserMessage, "UserMessage", field("content", &UserMessage::content))

struct TaskUsage {
  uint64_t total_tokens = 0;
  friend bool operator==(const TaskUsage&, const TaskUsage&) = default;
};
NOLM_JSON_RECORD(TaskUsage, "TaskUsage", field("total_tokens", &TaskUsage::total_tokens))

struct ResultOrigin {
  // is_task_notification_result compares this with "task-notification"; it stays text, so an
  // unknown origin is still readable.
  std::string kind;
  friend bool operator==(const ResultOrigin&, const ResultOrigin&) = default;
};
NOLM_JSON_RECORD(ResultOrigin, "ResultOrigin", field("kind", &ResultOrigin::kind))

struct RateLimitInfo {
  std::optional<std::string> status;
  std::optional<int64_t> resets_at;  // seconds since 1970
  std::optional<std::string> rate_limit_type;
  std::optional<std::string> overage_status;
  std::optional<std::string> overage_disabled_reason;
  std::optional<bool> is_using_overage;
  friend bool operator==(const RateLimitInfo&, const RateLimitInfo&) = default;
};
// The keys here are in camel case while those of the enclosing line are in snake case. Keys match
// exactly, so "resets_at" would be skipped as unknown.
NOLM_JSON_RECORD(RateLimitInfo, "RateLimitInfo", field("status", &RateLimitInfo::status),
                 field("resetsAt", &RateLimitInfo::resets_at),
                 field("rateLimitType", &RateLimitInfo::rate_limit_type),
                 field("overageStatus", &RateLimitInfo::overage_status),
                 field("overageDisabledReason", &RateLimitInfo::overage_disabled_reason),
                 field("isUsingOverage", &RateLimitInfo::is_using_overage))

struct CompactMetadata {
  // Each field may be missing on its own, so the tokens saved can be worked out only when both
  // counts are there: 150000 before and 30000 after make 120000.
  std::optional<std::string> trigger;
  std::optional<uint64_t> pre_tokens;
  std::optional<uint64_t> post_tokens;
  std::optional<uint64_t> duration_ms;
  friend bool operator==(const CompactMetadata&, const CompactMetadata&) = default;
};
NOLM_JSON_RECORD(CompactMetadata, "CompactMetadata", field("trigger", &CompactMetadata::trigger),
                 field("pre_tokens", &CompactMetadata::pre_tokens),
                 field("post_tokens", &CompactMetadata::post_tokens),
                 field("duration_ms", &CompactMetadata::duration_ms))

struct BackgroundTask {
  std::string task_id;
  std::string task_type;
  std::string description;
  friend bool operator==(const BackgroundTask&, const BackgroundTask&) = default;
};
NOLM_JSON_RECORD(BackgroundTask, "BackgroundTask", field("task_id", &BackgroundTask::task_id),
                 field("task_type", &BackgroundTask::task_type),
                 field("description", &BackgroundTask::description))

// The init line's servers and mode read straight into the session records.
using McpServer = records::McpServer;
using ClaudePermissionMode = records::AgentApprovalPolicy;

// ---------------------------------------------------------------- permission records

struct PermissionRule {
  std::string tool_name;
  // None covers the whole tool: rule_text shows such a Bash rule as "all Bash calls".
  std::optional<std::string> rule_content;
  friend bool operator==(const PermissionRule&, const PermissionRule&) = default;
};
NOLM_JSON_RECORD(PermissionRule, "PermissionRule", field("toolName", &PermissionRule::tool_name),
                 field("ruleContent", &PermissionRule::rule_content))

namespace update {
struct Rules {
  std::vector<PermissionRule> rules;
  // Kept as text, so a value unknown here goes back to Claude Code unchanged.
  std::string behavior;
  std::string destination;
  friend bool operator==(const Rules&, const Rules&) = default;
};
// Three updates share one body and differ only in what is done with the rules. Each derived struct
// is a type of its own, so std::get_if can tell an added rule from a removed one although both
// hold the same members.
struct AddRules : Rules {};
struct ReplaceRules : Rules {};
struct RemoveRules : Rules {};
// Members come from the base, yet each struct lists its keys again, since the description belongs
// to the exact type. The order here is the order written:
// {"type":"addRules","rules":[..],"behavior":"allow","destination":"session"}.
NOLM_JSON_RECORD(AddRules, "AddRules", field("rules", &AddRules::rules),
                 field("behavior", &AddRules::behavior),
                 field("destination", &AddRules::destination))
NOLM_JSON_RECORD(ReplaceRules, "ReplaceRules", field("rules", &ReplaceRules::rules),
                 field("behavior", &ReplaceRules::behavior),
                 field("destination", &ReplaceRules::destination))
NOLM_JSON_RECORD(RemoveRules, "RemoveRules", field("rules", &RemoveRules::rules),
                 field("behavior", &RemoveRules::behavior),
                 field("destination", &RemoveRules::destination))
struct SetMode {
  // Any text is accepted; mode_label has words for four modes and builds a label from the name for
  // others.
  std::string mode;
  std::string destination;
  friend bool operator==(const SetMode&, const SetMode&) = default;
};
NOLM_JSON_RECORD(SetMode, "SetMode", field("mode", &SetMode::mode),
                 field("destination", &SetMode::destination))
struct Directories {
  std::vector<std::string> directories;
  std::string destination;
  friend bool operator==(const Directories&, const Directories&) = default;
};
// Two types over one base for the same reason as the rule updates; only the adding one is offered
// to the user.
struct AddDirectories : Directories {};
struct RemoveDirectories : Directories {};
NOLM_JSON_RECORD(AddDirectories, "AddDirectories",
                 field("directories", &AddDirectories::directories),
                 field("destination", &AddDirectories::destination))
NOLM_JSON_RECORD(RemoveDirectories, "RemoveDirectories",
                 field("directories", &RemoveDirectories::directories),
                 field("destination", &RemoveDirectories::destination))
}  // namespace update

// No catch-all: an unknown "type" makes the update, and what holds it,
// unreadable.
using PermissionUpdate =
    std::variant<update::AddRules, update::ReplaceRules, update::RemoveRules, update::SetMode,
                 update::AddDirectories, update::RemoveDirectories>;
namespace update {
// Six tags and no catch_all. An unknown suggestion type therefore fails the whole can_use_tool
// line; handle_line then finds its request id with unread_request_id and denies it, so Claude Code
// still gets an answer.
NOLM_JSON_UNION(PermissionUpdate,
                (UnionDesc<PermissionUpdate, 6>{
                    .name = "PermissionUpdate",
                    .tag_key = "type",
                    .tags = {"addRules", "replaceRules", "removeRules", "setMode", "addDirectories",
                             "removeDirectories"},
                    .variant_names = {"AddRules", "ReplaceRules", "RemoveRules", "SetMode",
                                      "AddDirectories", "RemoveDirectories"}}))
}  // namespace update

struct PermissionRequest {
  std::string tool_name;
  // Kept whole because an approval sends it back as "updatedInput"; fields dropped here would be
  // lost to the tool.
  nlohmann::json input;
  std::string tool_use_id;
  // Updates Claude Code proposes. A chosen one is sent back as it was read, so its type must
  // survive the round trip.
  std::vector<PermissionUpdate> permission_suggestions;
  std::optional<std::string> blocked_path;
  std::optional<std::string> decision_reason;
  std::optional<std::string> decision_reason_type;
  // Withholds the options made from AddRules suggestions; mode and directory suggestions are still
  // offered.
  bool suppress_always_allow_rule = false;
  bool requires_user_interaction = false;
  std::optional<std::string> title;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> agent_id;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};
// The fields with kDefault may be absent: no suggestions leave just "Allow once" and "Deny", and
// the two flags are false.
NOLM_JSON_RECORD(
    PermissionRequest, "PermissionRequest", field("tool_name", &PermissionRequest::tool_name),
    field("input", &PermissionRequest::input),
    field("tool_use_id", &PermissionRequest::tool_use_id),
    field("permission_suggestions", &PermissionRequest::permission_suggestions, kDefault),
    field("blocked_path", &PermissionRequest::blocked_path),
    field("decision_reason", &PermissionRequest::decision_reason),
    field("decision_reason_type", &PermissionRequest::decision_reason_type),
    field("suppress_always_allow_rule", &PermissionRequest::suppress_always_allow_rule, kDefault),
    field("requires_user_interaction", &PermissionRequest::requires_user_interaction, kDefault),
    field("title", &PermissionRequest::title),
    field("display_name", &PermissionRequest::display_name),
    field("description", &PermissionRequest::description),
    field("agent_id", &PermissionRequest::agent_id))

struct McpMessage {
  nlohmann::json message;  // a JSON-RPC message for the in-process server
  friend bool operator==(const McpMessage&, const McpMessage&) = default;
};
NOLM_JSON_RECORD(McpMessage, "McpMessage", field("message", &McpMessage::message))

struct Unsupported {
  // Reached through the catch-all for any subtype other than the two served. It keeps nothing, so
  // the denial is built from the request id of the enclosing line.
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
NOLM_JSON_RECORD(Unsupported, "Unsupported")

using ControlRequest = std::variant<PermissionRequest, McpMessage, Unsupported>;
// This tag is read from the "request" object inside the line. "can_use_tool" gives index 0; a
// subtype such as "interrupt" is in no tag and gives index 2, Unsupported, which dispatch denies
// at once.
NOLM_JSON_UNION(ControlRequest, (UnionDesc<ControlRequest, 3>{
                                    .name = "ControlRequest",
                                    .tag_key = "subtype",
                                    .tags = {"can_use_tool", "mcp_message", "unsupported"},
                                    .catch_all = 2}))

// The question tool's input: {"questions": [...]} or a one-element array
// holding the list.
struct AskOption {
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> preview;
  friend bool operator==(const AskOption&, const AskOption&) = default;
};
NOLM_JSON_RECORD(AskOption, "AskOption", field("label", &AskOption::label),
                 field("description", &AskOption::description),
                 field("preview", &AskOption::preview))
struct AskQuestion {
  std::string question;
  std::optional<std::string> header;
  bool multi_select = false;
  std::vector<AskOption> options;
  friend bool operator==(const AskQuestion&, const AskQuestion&) = default;
};
NOLM_JSON_RECORD(AskQuestion, "AskQuestion", field("question", &AskQuestion::question),
                 field("header", &AskQuestion::header),
                 field("multiSelect", &AskQuestion::multi_select, kDefault),
                 field("options", &AskQuestion::options))
struct AskUserQuestionInput {
  // The sole member, which lets read_ask_user_question build the struct straight from a bare list;
  // a member added before it would break that.
  std::vector<AskQuestion> questions;
  friend bool operator==(const AskUserQuestionInput&, const AskUserQuestionInput&) = default;
};
NOLM_JSON_RECORD(AskUserQuestionInput, "AskUserQuestionInput",
                 field("questions", &AskUserQuestionInput::questions))

// ---------------------------------------------------------------- system lines

namespace sys {
// The lines that carry nothing but Claude Code's session id.
template <int K>
struct SessionOnly {
  // All these types have the same body. The number makes each of them distinct, so the variant can
  // hold them side by side and std::get_if can pick one; without it they would be one type
  // repeated.
  std::string session_id;
  friend bool operator==(const SessionOnly&, const SessionOnly&) = default;
};
// Indexed by K, so a name's place must agree with the number in its alias below: DevIntent is
// SessionOnly<8> and the ninth name. These are type names; the JSON tags stand with SystemEvent.
inline constexpr std::string_view kSessionOnlyNames[] = {
    "HookStarted",           "HookResponse",    "TaskUpdated",
    "PostTurnSummary",       "VcsStateChanged", "CodeChangePublished",
    "PermissionCheckStatus", "CommandsChanged", "DevIntent",
    "HookProgress",          "TaskSummary"};
// Written by hand as a template, so one description serves every K; the macro used elsewhere names
// a single type.
template <int K>
constexpr auto nolm_json_describe(const SessionOnly<K>*) {
  return json::record<SessionOnly<K>>(kSessionOnlyNames[K],
                                      json::field("session_id", &SessionOnly<K>::session_id));
}
using HookStarted = SessionOnly<0>;
using HookResponse = SessionOnly<1>;
using TaskUpdated = SessionOnly<2>;
using PostTurnSummary = SessionOnly<3>;
using VcsStateChanged = SessionOnly<4>;
using CodeChangePublished = SessionOnly<5>;
using PermissionCheckStatus = SessionOnly<6>;
using CommandsChanged = SessionOnly<7>;
using DevIntent = SessionOnly<8>;
using HookProgress = SessionOnly<9>;
using TaskSummary = SessionOnly<10>;

struct Init {
  std::string cwd;
  std::string session_id;
  std::vector<std::string> tools;
  std::vector<McpServer> mcp_servers;
  std::string model;
  // An enum from the session records, unlike the free text of SetMode::mode; its codec decides
  // which mode names are readable.
  ClaudePermissionMode permission_mode = ClaudePermissionMode::Default;
  std::string claude_code_version;
  std::vector<std::string> agents;
  std::string fast_mode_state;
  friend bool operator==(const Init&, const Init&) = default;
};
// Only "permissionMode" is in camel case here. The keys must be spelled as Claude Code sends them,
// whatever the member is called.
NOLM_JSON_RECORD(Init, "Init", field("cwd", &Init::cwd), field("session_id", &Init::session_id),
                 field("tools", &Init::tools), field("mcp_servers", &Init::mcp_servers),
                 field("model", &Init::model), field("permissionMode", &Init::permission_mode),
                 field("claude_code_version", &Init::claude_code_version),
                 field("agents", &Init::agents), field("fast_mode_state", &Init::fast_mode_state))

struct Status {
  std::optional<std::string> status;
  std::string session_id;
  friend bool operator==(const Status&, const Status&) = default;
};
NOLM_JSON_RECORD(Status, "Status", field("status", &Status::status),
                 field("session_id", &Status::session_id))

struct TaskStarted {
  // Common to the lines about one task, so a start, its progress and its notification can be
  // matched by it.
  std::string task_id;
  std::string tool_use_id;
  std::string description;
  std::optional<std::string> subagent_type;
  std::string task_type;
  std::optional<std::string> prompt;
  std::string session_id;
  friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
};
NOLM_JSON_RECORD(TaskStarted, "TaskStarted", field("task_id", &TaskStarted::task_id),
                 field("tool_use_id", &TaskStarted::tool_use_id),
                 field("description", &TaskStarted::description),
                 field("subagent_type", &TaskStarted::subagent_type),
                 field("task_type", &TaskStarted::task_type), field("prompt", &TaskStarted::prompt),
                 field("session_id", &TaskStarted::session_id))

struct TaskProgress {
  std::string task_id;
  std::string tool_use_id;
  std::string description;
  std::string subagent_type;
  // Plain here and optional in TaskNotification, so code that shows tokens for both has to allow
  // for none in the latter.
  TaskUsage usage;
  std::string last_tool_name;
  std::string session_id;
  friend bool operator==(const TaskProgress&, const TaskProgress&) = default;
};
NOLM_JSON_RECORD(TaskProgress, "TaskProgress", field("task_id", &TaskProgress::task_id),
                 field("tool_use_id", &TaskProgress::tool_use_id),
                 field("description", &TaskProgress::description),
                 field("subagent_type", &TaskProgress::subagent_type),
                 field("usage", &TaskProgress::usage),
                 field("last_tool_name", &TaskProgress::last_tool_name),
                 field("session_id", &TaskProgress::session_id))

struct TaskNotification {
  std::string task_id;
  std::string tool_use_id;
  std::string status;
  std::string summary;
  std::optional<TaskUsage> usage;
  std::string session_id;
  friend bool operator==(const TaskNotification&, const TaskNotification&) = default;
};
NOLM_JSON_RECORD(TaskNotification, "TaskNotification", field("task_id", &TaskNotification::task_id),
                 field("tool_use_id", &TaskNotification::tool_use_id),
                 field("status", &TaskNotification::status),
                 field("summary", &TaskNotification::summary),
                 field("usage", &TaskNotification::usage),
                 field("session_id", &TaskNotification::session_id))

struct BackgroundTasksChanged {
  std::vector<BackgroundTask> tasks;
  std::string session_id;
  friend bool operator==(const BackgroundTasksChanged&, const BackgroundTasksChanged&) = default;
};
NOLM_JSON_RECORD(BackgroundTasksChanged, "BackgroundTasksChanged",
                 field("tasks", &BackgroundTasksChanged::tasks),
                 field("session_id", &BackgroundTasksChanged::session_id))

struct ThinkingTokens {
  uint64_t estimated_tokens = 0;
  std::string session_id;
  friend bool operator==(const ThinkingTokens&, const ThinkingTokens&) = default;
};
NOLM_JSON_RECORD(ThinkingTokens, "ThinkingTokens",
                 field("estimated_tokens", &ThinkingTokens::estimated_tokens),
                 field("session_id", &ThinkingTokens::session_id))

struct CompactBoundary {
  CompactMetadata compact_metadata;
  std::string session_id;
  friend bool operator==(const CompactBoundary&, const CompactBoundary&) = default;
};
NOLM_JSON_RECORD(CompactBoundary, "CompactBoundary",
                 field("compact_metadata", &CompactBoundary::compact_metadata),
                 field("session_id", &CompactBoundary::session_id))

struct PermissionDenied {
  std::string tool_name;
  // Ties the denial to the ToolUse block that asked for the tool.
  std::string tool_use_id;
  std::string message;
  std::string session_id;
  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
NOLM_JSON_RECORD(PermissionDenied, "PermissionDenied",
                 field("tool_name", &PermissionDenied::tool_name),
                 field("tool_use_id", &PermissionDenied::tool_use_id),
                 field("message", &PermissionDenied::message),
                 field("session_id", &PermissionDenied::session_id))

struct ApiRetry {
  uint32_t attempt = 0;
  uint32_t max_retries = 0;
  // None leaves the cause to error, which is optional as well; both can be missing at once.
  std::optional<uint32_t> error_status;
  std::optional<std::string> error;
  std::string session_id;
  friend bool operator==(const ApiRetry&, const ApiRetry&) = default;
};
NOLM_JSON_RECORD(ApiRetry, "ApiRetry", field("attempt", &ApiRetry::attempt),
                 field("max_retries", &ApiRetry::max_retries),
                 field("error_status", &ApiRetry::error_status), field("error", &ApiRetry::error),
                 field("session_id", &ApiRetry::session_id))

struct Notification {
  std::string key;
  std::string text;
  std::string session_id;
  friend bool operator==(const Notification&, const Notification&) = default;
};
NOLM_JSON_RECORD(Notification, "Notification", field("key", &Notification::key),
                 field("text", &Notification::text), field("session_id", &Notification::session_id))

struct ModelRefusalFallback {
  std::optional<std::string> scope;
  // Present only in this record: ModelRefusalNoFallback has no model to name, which is what sets
  // the two lines apart.
  std::string fallback_model;
  std::optional<std::string> content;
  std::string session_id;
  friend bool operator==(const ModelRefusalFallback&, const ModelRefusalFallback&) = default;
};
NOLM_JSON_RECORD(ModelRefusalFallback, "ModelRefusalFallback",
                 field("scope", &ModelRefusalFallback::scope),
                 field("fallback_model", &ModelRefusalFallback::fallback_model),
                 field("content", &ModelRefusalFallback::content),
                 field("session_id", &ModelRefusalFallback::session_id))

struct ModelRefusalNoFallback {
  std::optional<std::string> content;
  std::optional<std::string> api_refusal_explanation;
  std::string session_id;
  friend bool operator==(const ModelRefusalNoFallback&, const ModelRefusalNoFallback&) = default;
};
NOLM_JSON_RECORD(ModelRefusalNoFallback, "ModelRefusalNoFallback",
                 field("content", &ModelRefusalNoFallback::content),
                 field("api_refusal_explanation", &ModelRefusalNoFallback::api_refusal_explanation),
                 field("session_id", &ModelRefusalNoFallback::session_id))

struct Informational {
  std::string content;
  std::string session_id;
  friend bool operator==(const Informational&, const Informational&) = default;
};
NOLM_JSON_RECORD(Informational, "Informational", field("content", &Informational::content),
                 field("session_id", &Informational::session_id))

struct Unrecognized {
  // dispatch logs the raw line before mapping goes on with this value, since nothing of the line
  // is left in it.
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace sys

// A union of its own whose alternatives are named in it, as
// SystemEvent::Init; the records themselves live in `sys`.
struct SystemEvent
    : std::variant<sys::HookStarted, sys::HookResponse, sys::Init, sys::Status, sys::TaskStarted,
                   sys::TaskProgress, sys::TaskUpdated, sys::TaskNotification, sys::PostTurnSummary,
                   sys::BackgroundTasksChanged, sys::ThinkingTokens, sys::CompactBoundary,
                   sys::PermissionDenied, sys::ApiRetry, sys::Notification,
                   sys::ModelRefusalFallback, sys::ModelRefusalNoFallback, sys::Informational,
                   sys::VcsStateChanged, sys::CodeChangePublished, sys::PermissionCheckStatus,
                   sys::CommandsChanged, sys::DevIntent, sys::HookProgress, sys::TaskSummary,
                   sys::Unrecognized> {
  using variant::variant;
  using variant::operator=;
  using HookStarted = sys::HookStarted;
  using HookResponse = sys::HookResponse;
  using Init = sys::Init;
  using Status = sys::Status;
  using TaskStarted = sys::TaskStarted;
  using TaskProgress = sys::TaskProgress;
  using TaskUpdated = sys::TaskUpdated;
  using TaskNotification = sys::TaskNotification;
  using PostTurnSummary = sys::PostTurnSummary;
  using BackgroundTasksChanged = sys::BackgroundTasksChanged;
  using ThinkingTokens = sys::ThinkingTokens;
  using CompactBoundary = sys::CompactBoundary;
  using PermissionDenied = sys::PermissionDenied;
  using ApiRetry = sys::ApiRetry;
  using Notification = sys::Notification;
  using ModelRefusalFallback = sys::ModelRefusalFallback;
  using ModelRefusalNoFallback = sys::ModelRefusalNoFallback;
  using Informational = sys::Informational;
  using VcsStateChanged = sys::VcsStateChanged;
  using CodeChangePublished = sys::CodeChangePublished;
  using PermissionCheckStatus = sys::PermissionCheckStatus;
  using CommandsChanged = sys::CommandsChanged;
  using DevIntent = sys::DevIntent;
  using HookProgress = sys::HookProgress;
  using TaskSummary = sys::TaskSummary;
  using Unrecognized = sys::Unrecognized;
};
// The 26 tags follow the order of the base variant above, not the numbers of SessionOnly:
// "task_updated" is tag 6 here although its type is SessionOnly<2>. A tag out of place would read
// lines into the wrong record, often with no error, since many share the same single key.
NOLM_JSON_UNION(SystemEvent, (UnionDesc<SystemEvent, 26>{.name = "SystemEvent",
                                                         .tag_key = "subtype",
                                                         .tags = {"hook_started",
                                                                  "hook_response",
                                                                  "init",
                                                                  "status",
                                                                  "task_started",
                                                                  "task_progress",
                                                                  "task_updated",
                                                                  "task_notification",
                                                                  "post_turn_summary",
                                                                  "background_tasks_changed",
                                                                  "thinking_tokens",
                                                                  "compact_boundary",
                                                                  "permission_denied",
                                                                  "api_retry",
                                                                  "notification",
                                                                  "model_refusal_fallback",
                                                                  "model_refusal_no_fallback",
                                                                  "informational",
                                                                  "vcs_state_changed",
                                                                  "code_change_published",
                                                                  "permission_check_status",
                                                                  "commands_changed",
                                                                  "dev_intent",
                                                                  "hook_progress",
                                                                  "task_summary",
                                                                  "unrecognized"},
                                                         .catch_all = 25}))

// ---------------------------------------------------------------- result lines

namespace result {
struct Success {
  // Read on its own, because the subtype "success" does not settle it: a result can carry that tag
  // and still report an error in its text.
  bool is_error = false;
  uint64_t duration_ms = 0;
  std::string result;
  std::optional<std::string> stop_reason;
  std::string session_id;
  double total_cost_usd = 0;
  Usage usage;
  nlohmann::json model_usage;  // per model, as Claude Code reports it
  // Must be checked for none before its kind is read, as is_task_notification_result does.
  std::optional<ResultOrigin> origin;
  uint32_t num_turns = 0;
  friend bool operator==(const Success&, const Success&) = default;
};
// A result ends the turn, so many of its keys tolerate null as well as absence; even "usage":null
// gives a Usage of zeros. num_turns covers absence only, and "modelUsage" needs no NullAsDefault,
// since null is itself a JSON value.
NOLM_JSON_RECORD(Success, "Success", field<NullAsDefault>("is_error", &Success::is_error, kDefault),
                 field<NullAsDefault>("duration_ms", &Success::duration_ms, kDefault),
                 field<NullAsDefault>("result", &Success::result, kDefault),
                 field("stop_reason", &Success::stop_reason),
                 field<NullAsDefault>("session_id", &Success::session_id, kDefault),
                 field<NullAsDefault>("total_cost_usd", &Success::total_cost_usd, kDefault),
                 field<NullAsDefault>("usage", &Success::usage, kDefault),
                 field("modelUsage", &Success::model_usage, kDefault),
                 field("origin", &Success::origin),
                 field("num_turns", &Success::num_turns, kDefault))

struct ErrorDuringExecution {
  uint64_t duration_ms = 0;
  std::optional<std::string> stop_reason;
  std::string session_id;
  double total_cost_usd = 0;
  Usage usage;
  nlohmann::json model_usage;
  std::optional<std::string> terminal_reason;
  // Stands where Success has its result text; the list may be empty, also when the key is absent.
  std::vector<std::string> errors;
  friend bool operator==(const ErrorDuringExecution&, const ErrorDuringExecution&) = default;
};
// "errors" has kDefault alone, so absence gives an empty list while null is left to the list's own
// codec.
NOLM_JSON_RECORD(ErrorDuringExecution, "ErrorDuringExecution",
                 field<NullAsDefault>("duration_ms", &ErrorDuringExecution::duration_ms, kDefault),
                 field("stop_reason", &ErrorDuringExecution::stop_reason),
                 field<NullAsDefault>("session_id", &ErrorDuringExecution::session_id, kDefault),
                 field<NullAsDefault>("total_cost_usd", &ErrorDuringExecution::total_cost_usd,
                                      kDefault),
                 field<NullAsDefault>("usage", &ErrorDuringExecution::usage, kDefault),
                 field("modelUsage", &ErrorDuringExecution::model_usage, kDefault),
                 field("terminal_reason", &ErrorDuringExecution::terminal_reason),
                 field("errors", &ErrorDuringExecution::errors, kDefault))

struct Unrecognized {
  // Covers two cases: a subtype not known here, and a result line that could not be read, for
  // which handle_line makes this value itself. Either way the mapping still gets a result.
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace result

// Named in it as ResultEvent::Success; the records live in `result`.
struct ResultEvent
    : std::variant<result::Success, result::ErrorDuringExecution, result::Unrecognized> {
  using variant::variant;
  using variant::operator=;
  using Success = result::Success;
  using ErrorDuringExecution = result::ErrorDuringExecution;
  using Unrecognized = result::Unrecognized;
};
NOLM_JSON_UNION(ResultEvent, (UnionDesc<ResultEvent, 3>{
                                 .name = "ResultEvent",
                                 .tag_key = "subtype",
                                 .tags = {"success", "error_during_execution", "unrecognized"},
                                 .catch_all = 2}))

// ---------------------------------------------------------------- lines

namespace line {
struct StreamEvent {
  // A union of its own, so an unknown frame still leaves the session and parent ids readable.
  StreamFrame event;
  std::string session_id;
  // None for the main agent. When a subagent produced the line, this is the id of the tool call
  // that started it.
  std::optional<std::string> parent_tool_use_id;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};
NOLM_JSON_RECORD(StreamEvent, "StreamEvent", field("event", &StreamEvent::event),
                 field("session_id", &StreamEvent::session_id),
                 field("parent_tool_use_id", &StreamEvent::parent_tool_use_id))

struct Assistant {
  AssistantMessage message;
  std::optional<std::string> parent_tool_use_id;
  std::string session_id;
  std::optional<std::string> subagent_type;
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
NOLM_JSON_RECORD(Assistant, "Assistant", field("message", &Assistant::message),
                 field("parent_tool_use_id", &Assistant::parent_tool_use_id),
                 field("session_id", &Assistant::session_id),
                 field("subagent_type", &Assistant::subagent_type))

struct User {
  UserMessage message;
  std::optional<std::string> parent_tool_use_id;
  std::string session_id;
  std::optional<std::string> timestamp;
  // Kept as raw JSON, since its shape depends on the tool.
  std::optional<nlohmann::json> tool_use_result;
  std::optional<std::string> subagent_type;
  // A line marked as a replay repeats a message that was sent before, so counting it as new would
  // show it twice.
  bool is_replay = false;
  bool is_synthetic = false;
  friend bool operator==(const User&, const User&) = default;
};
// The two flags are in camel case and default to false when absent, so an ordinary line needs
// neither.
NOLM_JSON_RECORD(User, "User", field("message", &User::message),
                 field("parent_tool_use_id", &User::parent_tool_use_id),
                 field("session_id", &User::session_id), field("timestamp", &User::timestamp),
                 field("tool_use_result", &User::tool_use_result),
                 field("subagent_type", &User::subagent_type),
                 field("isReplay", &User::is_replay, kDefault),
                 field("isSynthetic", &User::is_synthetic, kDefault))

struct RateLimitEvent {
  RateLimitInfo rate_limit_info;
  std::string session_id;
  friend bool operator==(const RateLimitEvent&, const RateLimitEvent&) = default;
};
NOLM_JSON_RECORD(RateLimitEvent, "RateLimitEvent",
                 field("rate_limit_info", &RateLimitEvent::rate_limit_info),
                 field("session_id", &RateLimitEvent::session_id))

struct ControlResponse {
  nlohmann::json response;  // kept whole; null is a value
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};
NOLM_JSON_RECORD(ControlResponse, "ControlResponse", field("response", &ControlResponse::response))

struct ControlRequest {
  // Every answer has to repeat this id, and PendingPermissions is keyed by it.
  std::string request_id;
  // Qualified because the struct's own name hides the union of the same name in the enclosing
  // namespace.
  claude_code::ControlRequest request;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};
NOLM_JSON_RECORD(ControlRequest, "ControlRequest", field("request_id", &ControlRequest::request_id),
                 field("request", &ControlRequest::request))

struct ControlCancelRequest {
  // The id of an earlier ControlRequest; this line has no body of its own, so the id is all there
  // is to find it by.
  std::string request_id;
  friend bool operator==(const ControlCancelRequest&, const ControlCancelRequest&) = default;
};
NOLM_JSON_RECORD(ControlCancelRequest, "ControlCancelRequest",
                 field("request_id", &ControlCancelRequest::request_id))

struct ToolProgress {
  // Empty but modelled: without a tag of its own the line would read as Unrecognized, and dispatch
  // would log each one.
  friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};
NOLM_JSON_RECORD(ToolProgress, "ToolProgress")
struct CommandLifecycle {
  friend bool operator==(const CommandLifecycle&, const CommandLifecycle&) = default;
};
NOLM_JSON_RECORD(CommandLifecycle, "CommandLifecycle")
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
NOLM_JSON_RECORD(Unrecognized, "Unrecognized")
}  // namespace line

// One stdout line. Its alternatives are named in it, as
// ClaudeCodeEvent::StreamEvent; the records live in `line`.
struct ClaudeCodeEvent
    : std::variant<SystemEvent, line::StreamEvent, line::Assistant, line::User, ResultEvent,
                   line::RateLimitEvent, line::ControlResponse, line::ControlRequest,
                   line::ControlCancelRequest, line::ToolProgress, line::CommandLifecycle,
                   line::Unrecognized> {
  using variant::variant;
  using variant::operator=;
  using StreamEvent = line::StreamEvent;
  using Assistant = line::Assistant;
  using User = line::User;
  using RateLimitEvent = line::RateLimitEvent;
  using ControlResponse = line::ControlResponse;
  using ControlRequest = line::ControlRequest;
  using ControlCancelRequest = line::ControlCancelRequest;
  using ToolProgress = line::ToolProgress;
  using CommandLifecycle = line::CommandLifecycle;
  using Unrecognized = line::Unrecognized;
};
// The top of the reading. {"type":"system","subtype":"init",..} matches tag 0 and gives
// SystemEvent, which then reads "subtype", its tag 2, and gives Init. The order must follow the
// base variant, with the catch-all last at 11; dispatch and the mapping then see the line's kind
// through std::get_if.
NOLM_JSON_UNION(ClaudeCodeEvent, (UnionDesc<ClaudeCodeEvent, 12>{
                                     .name = "ClaudeCodeEvent",
                                     .tag_key = "type",
                                     .tags = {"system", "stream_event", "assistant", "user",
                                              "result", "rate_limit_event", "control_response",
                                              "control_request", "control_cancel_request",
                                              "tool_progress", "command_lifecycle", "unrecognized"},
                                     .catch_all = 11}))

// ---------------------------------------------------------------- reading

// One stdout line read whole; the error is the JSON reader's message with
// its position.
Result<ClaudeCodeEvent> read_claude_event(std::string_view line);

// A permission update as Claude Code reads it back: "type" first, then the
// fields in declaration order; a rule's "ruleContent" is null when it has none.
std::string permission_update_text(const PermissionUpdate& update);

// The question tool's input, or none when it does not have that shape.
std::optional<AskUserQuestionInput> read_ask_user_question(const nlohmann::json& input);

}  // namespace nolm::claude_code

// The unions are classes over a std::variant: its size and alternatives are theirs.
#define NOLM_CLAUDE_UNION_TRAITS(U)                               \
  template <>                                                     \
  struct std::variant_size<U> : std::variant_size<U::variant> {}; \
  template <std::size_t I>                                        \
  struct std::variant_alternative<I, U> : std::variant_alternative<I, U::variant> {};
// Classes derived from std::variant do not match the standard's own specializations, so
// std::variant_size and std::variant_alternative need these for code that walks the alternatives.
// They come last, at global scope, because the classes must be complete and a specialization of a
// std template may not be made inside another namespace such as nolm. A further union class needs
// a line here too.
NOLM_CLAUDE_UNION_TRAITS(nolm::claude_code::SystemEvent)
NOLM_CLAUDE_UNION_TRAITS(nolm::claude_code::ResultEvent)
NOLM_CLAUDE_UNION_TRAITS(nolm::claude_code::ClaudeCodeEvent)
#undef NOLM_CLAUDE_UNION_TRAITS
