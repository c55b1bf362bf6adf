/*
 * Ties plain structs to JSON keys through field tables and declares the helpers that turn raw JSON
 * into them. A thread item becomes a variant chosen by its "type" key; it is read by itself
 * through read_thread_item, or with its thread id inside an ItemNotification. For file changes,
 * file_edit_of_change asks change_kind_label for the kind's word and builds an edit from the
 * answer. codex_enabled_skills reads a SkillsList and flattens its scopes into one list. No state
 * is kept between calls, but the order of the fields in a table and of the alternatives in the
 * variant is part of what is read.
 */
#pragma once
// The records of Codex's app server that the harness reads: thread items,
// the notifications that carry them and the other data-bearing
// notifications, the "model/list" and "skills/list" results and the params
// of the approval requests. They are read from parsed JSON values (objects,
// or arrays of their fields in declaration order, trailing ones optional
// where they may be absent); unknown keys are skipped,
// an unknown item kind or status falls to its catch-all.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "harness/claude_code/records.h"  // NullAsDefault
#include "json/codec.h"
#include "records/tool_events.h"

namespace nolm::codex {

using claude_code::NullAsDefault;

// The status of a command, edit or tool call; any other word reads as
// Unrecognized, a value that is not a string fails.
enum class ItemStatus : uint8_t { InProgress, Completed, Failed, Declined, Unrecognized };
// A turn's status, likewise.
enum class TurnStatus : uint8_t { InProgress, Completed, Interrupted, Failed, Unknown };

// Field codecs of the two status words.
struct ItemStatusWord {
  // A failed read returns before `out` is assigned, so the member keeps the value it had.
  template <class S>
  static json::Status read(S& s, ItemStatus& out) {
    std::string word;
    if (auto st = s.read_string(word, json::Expect{"a status string"}); !st) return st;
    // Words are compared exactly, case included: "inProgress" gives InProgress, while "InProgress"
    // and "in_progress" both give Unrecognized. This differs from the kind of a file change, which
    // is lower-cased first.
    out = word == "inProgress"  ? ItemStatus::InProgress
          : word == "completed" ? ItemStatus::Completed
          : word == "failed"    ? ItemStatus::Failed
          : word == "declined"  ? ItemStatus::Declined
                                : ItemStatus::Unrecognized;
    return {};
  }
  // The status is ignored and null goes out whatever it was, so a record that is written out loses
  // its status. Do not rely on writing and reading back to copy one.
  template <class W>
  static void write(W& w, ItemStatus) {
    w.null();
  }
};
struct TurnStatusWord {
  template <class S>
  static json::Status read(S& s, TurnStatus& out) {
    std::string word;
    if (auto st = s.read_string(word, json::Expect{"a status string"}); !st) return st;
    // The set differs from the item words: "interrupted" is known here and "declined" is not, so
    // "declined" gives Unknown for a turn, and "interrupted" gives Unrecognized for an item.
    out = word == "inProgress"    ? TurnStatus::InProgress
          : word == "completed"   ? TurnStatus::Completed
          : word == "interrupted" ? TurnStatus::Interrupted
          : word == "failed"      ? TurnStatus::Failed
                                  : TurnStatus::Unknown;
    return {};
  }
  // As for items, null is written for any status.
  template <class W>
  static void write(W& w, TurnStatus) {
    w.null();
  }
};

// ---------------------------------------------------------------- thread items

struct FileChangeEntry {
  std::string path;
  // Kept as raw JSON because it comes in several shapes, which change_kind_label sorts out: "Add"
  // gives "add", {"type":"delete"} gives "delete", {"update":{}} gives "update", and {} or null
  // gives none. With no label, file_edit_of_change settles on an update.
  std::optional<nlohmann::json> kind;
  // Copied unchanged into the edit's unified_diff; nothing here checks that it is a well-formed
  // diff.
  std::optional<std::string> diff;
};
// In the positional form the trailing members may be left out, as absent.
NOLM_JSON_RECORD(FileChangeEntry, "FileChangeEntry", field("path", &FileChangeEntry::path),
                 field("kind", &FileChangeEntry::kind, kDefault),
                 field("diff", &FileChangeEntry::diff, kDefault))

struct WebSearchResult {
  std::optional<std::string> title;
  std::optional<std::string> url;
};
// Shared by the results of WebSearch and Extension, so a changed key affects both. Either member
// may be empty; check both before showing a result.
NOLM_JSON_RECORD(WebSearchResult, "WebSearchResult",
                 field("title", &WebSearchResult::title, kDefault),
                 field("url", &WebSearchResult::url, kDefault))

namespace item {
struct AgentMessage {
  std::string id;
  std::string text;
};
NOLM_JSON_RECORD(AgentMessage, "AgentMessage", field("id", &AgentMessage::id),
                 field("text", &AgentMessage::text, kDefault))
struct Reasoning {
  std::string id;
  std::vector<std::string> summary;
  std::vector<std::string> content;
};
NOLM_JSON_RECORD(Reasoning, "Reasoning", field("id", &Reasoning::id),
                 field<NullAsDefault>("summary", &Reasoning::summary, kDefault),
                 field<NullAsDefault>("content", &Reasoning::content, kDefault))
struct CommandExecution {
  std::string id;
  std::string command;
  // Starts as InProgress, so a record whose status was never filled in counts as running, not as
  // finished.
  ItemStatus status = ItemStatus::InProgress;
  // Optional so that having no exit code stays distinct from exit code 0. Signed, unlike the
  // duration, so a negative code can be held.
  std::optional<int64_t> exit_code;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> aggregated_output;
};
NOLM_JSON_RECORD(CommandExecution, "CommandExecution", field("id", &CommandExecution::id),
                 field("command", &CommandExecution::command, kDefault),
                 field<ItemStatusWord>("status", &CommandExecution::status, kDefault),
                 field("exitCode", &CommandExecution::exit_code),
                 field("durationMs", &CommandExecution::duration_ms),
                 field("aggregatedOutput", &CommandExecution::aggregated_output))
struct FileChange {
  std::string id;
  ItemStatus status = ItemStatus::InProgress;
  // file_edit_of_change turns one entry into one edit. The status belongs to the item as a whole:
  // an entry has none of its own, so a Failed item does not tell which path failed.
  std::vector<FileChangeEntry> changes;
};
NOLM_JSON_RECORD(FileChange, "FileChange", field("id", &FileChange::id),
                 field<ItemStatusWord>("status", &FileChange::status, kDefault),
                 field<NullAsDefault>("changes", &FileChange::changes, kDefault))
struct WebSearch {
  std::string id;
  std::string query;
  // A plain vector, so a search that found nothing and one that has no results yet look the same
  // here; use the query or the surrounding notification to tell them apart.
  std::vector<WebSearchResult> results;
};
NOLM_JSON_RECORD(WebSearch, "WebSearch", field("id", &WebSearch::id),
                 field<NullAsDefault>("query", &WebSearch::query, kDefault),
                 field<NullAsDefault>("results", &WebSearch::results, kDefault))
struct ImageView {
  std::string id;
  std::string path;
};
NOLM_JSON_RECORD(ImageView, "ImageView", field("id", &ImageView::id),
                 field("path", &ImageView::path))
struct McpToolCall {
  std::string id;
  std::string server;
  std::string tool;
  ItemStatus status = ItemStatus::InProgress;
  // These three stay raw JSON, so their shape is for the consumer to check. An optional JSON value
  // can be empty in two ways, holding nothing or holding a JSON null; test for both before
  // treating `error` as a failure.
  std::optional<nlohmann::json> arguments;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;
};
NOLM_JSON_RECORD(McpToolCall, "McpToolCall", field("id", &McpToolCall::id),
                 field("server", &McpToolCall::server, kDefault),
                 field("tool", &McpToolCall::tool, kDefault),
                 field<ItemStatusWord>("status", &McpToolCall::status, kDefault),
                 field("arguments", &McpToolCall::arguments), field("result", &McpToolCall::result),
                 field("error", &McpToolCall::error))
struct SubAgentActivity {
  std::string id;
  // Kept as the text that was sent, with no enum behind it, so a consumer comparing it needs a
  // branch for words it does not know.
  std::optional<std::string> kind;
  std::optional<std::string> agent_thread_id;
  std::optional<std::string> agent_path;
  std::optional<std::string> model;
  std::optional<nlohmann::json> reasoning_effort;
};
NOLM_JSON_RECORD(SubAgentActivity, "SubAgentActivity", field("id", &SubAgentActivity::id),
                 field("kind", &SubAgentActivity::kind),
                 field("agentThreadId", &SubAgentActivity::agent_thread_id),
                 field("agentPath", &SubAgentActivity::agent_path),
                 field("model", &SubAgentActivity::model),
                 field("reasoningEffort", &SubAgentActivity::reasoning_effort))
struct Sleep {
  std::string id;
  std::optional<uint64_t> duration_ms;
};
NOLM_JSON_RECORD(Sleep, "Sleep", field("id", &Sleep::id), field("durationMs", &Sleep::duration_ms))
struct ImageGeneration {
  std::string id;
  // Plain text, not an ItemStatus: it does not pass through ItemStatusWord, so an unfamiliar word
  // is kept as it is instead of becoming Unrecognized.
  std::optional<std::string> status;
  std::optional<std::string> revised_prompt;
  std::optional<std::string> saved_path;
  std::optional<nlohmann::json> failure;
};
NOLM_JSON_RECORD(ImageGeneration, "ImageGeneration", field("id", &ImageGeneration::id),
                 field("status", &ImageGeneration::status),
                 field("revisedPrompt", &ImageGeneration::revised_prompt),
                 field("savedPath", &ImageGeneration::saved_path),
                 field("failure", &ImageGeneration::failure))
struct DynamicToolCall {
  std::string id;
  // The underscore is there because `namespace` is a C++ keyword; the JSON key has none.
  std::optional<std::string> namespace_;
  std::string tool;
  ItemStatus status = ItemStatus::InProgress;
  // Has three states. `if (success)` only asks whether a value is present and is true for a
  // reported false as well; compare with `== true` or dereference after the check.
  std::optional<bool> success;
  std::optional<nlohmann::json> arguments;
  std::vector<nlohmann::json> content_items;
  std::optional<uint64_t> duration_ms;
};
NOLM_JSON_RECORD(DynamicToolCall, "DynamicToolCall", field("id", &DynamicToolCall::id),
                 field("namespace", &DynamicToolCall::namespace_),
                 field("tool", &DynamicToolCall::tool, kDefault),
                 field<ItemStatusWord>("status", &DynamicToolCall::status, kDefault),
                 field("success", &DynamicToolCall::success),
                 field("arguments", &DynamicToolCall::arguments),
                 field<NullAsDefault>("contentItems", &DynamicToolCall::content_items, kDefault),
                 field("durationMs", &DynamicToolCall::duration_ms))
struct CollabAgentToolCall {
  std::string id;
  std::string tool;
  ItemStatus status = ItemStatus::InProgress;
  std::optional<std::string> prompt;
  std::vector<std::string> receiver_thread_ids;
};
NOLM_JSON_RECORD(CollabAgentToolCall, "CollabAgentToolCall", field("id", &CollabAgentToolCall::id),
                 field("tool", &CollabAgentToolCall::tool, kDefault),
                 field<ItemStatusWord>("status", &CollabAgentToolCall::status, kDefault),
                 field("prompt", &CollabAgentToolCall::prompt),
                 field<NullAsDefault>("receiverThreadIds",
                                      &CollabAgentToolCall::receiver_thread_ids, kDefault))
struct Extension {
  std::string id;
  std::optional<std::string> kind;
  // Optional here, while WebSearch holds a plain string that is empty when there is no query; code
  // that serves both has to map one form to the other.
  std::optional<std::string> query;
  std::vector<WebSearchResult> results;
};
NOLM_JSON_RECORD(Extension, "Extension", field("id", &Extension::id),
                 field("kind", &Extension::kind), field("query", &Extension::query),
                 field<NullAsDefault>("results", &Extension::results, kDefault))
struct ContextCompaction {
  std::string id;
};
// Carries only its id: that the item occurred is all it tells.
NOLM_JSON_RECORD(ContextCompaction, "ContextCompaction", field("id", &ContextCompaction::id))
// A kind this build does not know; nothing of it is read.
struct Other {};
// Has no id, unlike the other fourteen alternatives, so code that visits a ThreadItem for its id
// needs a separate case for this one.
NOLM_JSON_RECORD(Other, "Other")
}  // namespace item

using ThreadItem =
    std::variant<item::AgentMessage, item::Reasoning, item::CommandExecution, item::FileChange,
                 item::WebSearch, item::ImageView, item::McpToolCall, item::SubAgentActivity,
                 item::Sleep, item::ImageGeneration, item::DynamicToolCall,
                 item::CollabAgentToolCall, item::Extension, item::ContextCompaction, item::Other>;
namespace item {
// `tags`, `variant_names` and the alternatives of ThreadItem are matched by position: index 3 is
// "fileChange", "FileChange" and item::FileChange. A new kind goes at the same place in all three,
// before Other; the size 15 then becomes 16 and `catch_all`, the zero-based index of Other, goes
// from 14 to 15. Left at 14, unknown kinds would be read as the alternative now standing there.
// ThreadItem is only an alias of a std::variant, so argument-dependent lookup on it searches std
// and the namespace of the alternatives, which is where this description sits.
NOLM_JSON_UNION(ThreadItem,
                (UnionDesc<ThreadItem, 15>{
                    .name = "ThreadItem",
                    .tag_key = "type",
                    .tags = {"agentMessage", "reasoning", "commandExecution", "fileChange",
                             "webSearch", "imageView", "mcpToolCall", "subAgentActivity", "sleep",
                             "imageGeneration", "dynamicToolCall", "collabAgentToolCall",
                             "extension", "contextCompaction", "other"},
                    .variant_names = {"AgentMessage", "Reasoning", "CommandExecution", "FileChange",
                                      "WebSearch", "ImageView", "McpToolCall", "SubAgentActivity",
                                      "Sleep", "ImageGeneration", "DynamicToolCall",
                                      "CollabAgentToolCall", "Extension", "ContextCompaction",
                                      "Other"},
                    .catch_all = 14}))
}  // namespace item

// Returns the codec's error as text when the value does not read, for example when a fileChange
// has the number 5 as its status. An unknown "type" is no error: it succeeds with item::Other, so
// callers must expect that alternative.
Result<ThreadItem> read_thread_item(const nlohmann::json& value);

// The kind's label of a file change, lower-cased: a string itself, an
// object's string "type", else its least key; none for anything else.
std::optional<std::string> change_kind_label(const std::optional<nlohmann::json>& kind);
// The entry as an edit: add, delete, or update for any other kind.
records::FileEdit file_edit_of_change(const FileChangeEntry& entry);

// ---------------------------------------------------------------- notifications

struct TurnError {
  std::string message;
  // Raw JSON, with no shape assumed; check its type before reading into it.
  std::optional<nlohmann::json> codex_error_info;
};
NOLM_JSON_RECORD(TurnError, "TurnError", field("message", &TurnError::message),
                 field("codexErrorInfo", &TurnError::codex_error_info, kDefault))

struct Turn {
  std::string id;
  TurnStatus status = TurnStatus::InProgress;
  // Nothing here ties this to `status`: a Failed turn may come without an error, so test the
  // optional before using its message.
  std::optional<TurnError> error;
  std::optional<uint64_t> duration_ms;
};
NOLM_JSON_RECORD(Turn, "Turn", field("id", &Turn::id),
                 field<TurnStatusWord>("status", &Turn::status, kDefault),
                 field("error", &Turn::error, kDefault),
                 field("durationMs", &Turn::duration_ms, kDefault))

struct TurnNotification {
  std::string thread_id;
  Turn turn;
};
NOLM_JSON_RECORD(TurnNotification, "TurnNotification",
                 field("threadId", &TurnNotification::thread_id),
                 field("turn", &TurnNotification::turn))

struct ItemNotification {
  std::string thread_id;
  // An item of an unknown kind still leaves a readable notification: `item` is then item::Other
  // and `thread_id` is usable.
  ThreadItem item;
};
NOLM_JSON_RECORD(ItemNotification, "ItemNotification",
                 field("threadId", &ItemNotification::thread_id),
                 field("item", &ItemNotification::item))

struct DeltaNotification {
  // May be empty, unlike in TurnNotification and ItemNotification, so a consumer cannot count on a
  // delta naming its thread; `item_id` is the link to the item that the text belongs to.
  std::optional<std::string> thread_id;
  std::string item_id;
  std::string delta;
};
NOLM_JSON_RECORD(DeltaNotification, "DeltaNotification",
                 field("threadId", &DeltaNotification::thread_id),
                 field("itemId", &DeltaNotification::item_id),
                 field("delta", &DeltaNotification::delta))

struct TokenCounts {
  // A count that was not given stays 0 and cannot be told from a reported 0. The counts are
  // unsigned and not checked against each other, so compare before subtracting: 5 input tokens
  // less 8 cached ones would wrap to 18446744073709551613.
  uint64_t total_tokens = 0;
  uint64_t input_tokens = 0;
  uint64_t cached_input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t reasoning_output_tokens = 0;
};
NOLM_JSON_RECORD(TokenCounts, "TokenCounts",
                 field("totalTokens", &TokenCounts::total_tokens, kDefault),
                 field("inputTokens", &TokenCounts::input_tokens, kDefault),
                 field("cachedInputTokens", &TokenCounts::cached_input_tokens, kDefault),
                 field("outputTokens", &TokenCounts::output_tokens, kDefault),
                 field("reasoningOutputTokens", &TokenCounts::reasoning_output_tokens, kDefault))

struct TokenUsage {
  // Optional as a whole, so a missing set of counts is distinct from one that is all zeros, which
  // the single counts inside cannot express.
  std::optional<TokenCounts> total;
  std::optional<TokenCounts> last;
  // May be empty; check that it is present and not 0 before dividing by it to get a share of the
  // window.
  std::optional<uint64_t> model_context_window;
};
NOLM_JSON_RECORD(TokenUsage, "TokenUsage", field("total", &TokenUsage::total, kDefault),
                 field("last", &TokenUsage::last, kDefault),
                 field("modelContextWindow", &TokenUsage::model_context_window, kDefault))

struct TokenUsageNotification {
  std::optional<std::string> thread_id;
  TokenUsage token_usage;
};
NOLM_JSON_RECORD(TokenUsageNotification, "TokenUsageNotification",
                 field("threadId", &TokenUsageNotification::thread_id),
                 field("tokenUsage", &TokenUsageNotification::token_usage))

struct ErrorNotification {
  TurnError error;
  // False unless the notification says otherwise, so an error that does not mention a retry is
  // taken as final.
  bool will_retry = false;
};
NOLM_JSON_RECORD(ErrorNotification, "ErrorNotification", field("error", &ErrorNotification::error),
                 field("willRetry", &ErrorNotification::will_retry, kDefault))

struct PlanStep {
  std::string step;
  // Free text, not mapped to an enum, so it does not share the catch-all of ItemStatus.
  std::optional<std::string> status;
};
NOLM_JSON_RECORD(PlanStep, "PlanStep", field("step", &PlanStep::step, kDefault),
                 field("status", &PlanStep::status))

struct PlanNotification {
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> explanation;
  std::vector<PlanStep> plan;
};
NOLM_JSON_RECORD(PlanNotification, "PlanNotification",
                 field("threadId", &PlanNotification::thread_id),
                 field("turnId", &PlanNotification::turn_id),
                 field("explanation", &PlanNotification::explanation),
                 field<NullAsDefault>("plan", &PlanNotification::plan, kDefault))

// ---------------------------------------------------------------- results

struct Row {
  std::string id;
  std::string display_name;
  // An entry counts as visible unless it is marked hidden.
  bool hidden = false;
  // Members are texts or, as Codex sends them, {"reasoningEffort": text}.
  std::vector<nlohmann::json> supported_reasoning_efforts;
  std::vector<std::string> input_modalities;
  std::vector<std::string> additional_speed_tiers;
  // Raw JSON, like the reasoning efforts and unlike the two string lists above, so each member's
  // type has to be checked before it is used.
  std::vector<nlohmann::json> service_tiers;
};
NOLM_JSON_RECORD(Row, "Row", field("id", &Row::id),
                 field("displayName", &Row::display_name, kDefault),
                 field("hidden", &Row::hidden, kDefault),
                 field("supportedReasoningEfforts", &Row::supported_reasoning_efforts, kDefault),
                 field("inputModalities", &Row::input_modalities, kDefault),
                 field("additionalSpeedTiers", &Row::additional_speed_tiers, kDefault),
                 field("serviceTiers", &Row::service_tiers, kDefault))

struct ModelList {
  std::vector<Row> data;
  // Raw JSON in an optional: both an empty optional and a held JSON null mean there is no cursor
  // to use.
  std::optional<nlohmann::json> next_cursor;
};
NOLM_JSON_RECORD(ModelList, "ModelList", field("data", &ModelList::data, kDefault),
                 field("nextCursor", &ModelList::next_cursor))

struct Skill {
  std::string name;
  std::string description;
  std::string path;
  // The initializer decides for an entry that does not mention it: codex_enabled_skills keeps such
  // a skill and drops only those that are explicitly false.
  bool enabled = true;
};
NOLM_JSON_RECORD(Skill, "Skill", field("name", &Skill::name),
                 field("description", &Skill::description, kDefault), field("path", &Skill::path),
                 field("enabled", &Skill::enabled, kDefault))

struct SkillsScope {
  // Only the skills of a scope are kept. codex_enabled_skills joins the scopes without removing
  // duplicates, so a name found in two scopes appears twice in its result, told apart by `path` at
  // best.
  std::vector<Skill> skills;
};
NOLM_JSON_RECORD(SkillsScope, "SkillsScope", field("skills", &SkillsScope::skills, kDefault))

struct SkillsList {
  std::vector<SkillsScope> data;
};
// The list is read as a whole before any skill is picked. One entry that fails to read among
// twenty therefore gives codex_enabled_skills an empty result, not nineteen skills, and the caller
// cannot tell that from an answer with none enabled.
NOLM_JSON_RECORD(SkillsList, "SkillsList", field("data", &SkillsList::data, kDefault))

// The enabled skills of a "skills/list" answer, in order; an answer that
// does not read holds none.
std::vector<Skill> codex_enabled_skills(const nlohmann::json& answer);

// ---------------------------------------------------------------- approvals

// The params of both approval requests.
struct ApprovalRequest {
  std::string item_id;
  // One struct serves both requests, so this and the next three members are optional: test each
  // for presence instead of inferring from one that another is set.
  std::optional<std::string> reason;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> grant_root;
  // Members can be any JSON type, so check is_string() before get<std::string>(), which throws on
  // other types. An empty list does not tell whether the request offered no decisions or left the
  // list out.
  std::vector<nlohmann::json> available_decisions;
};
NOLM_JSON_RECORD(ApprovalRequest, "ApprovalRequest", field("itemId", &ApprovalRequest::item_id),
                 field("reason", &ApprovalRequest::reason),
                 field("command", &ApprovalRequest::command), field("cwd", &ApprovalRequest::cwd),
                 field("grantRoot", &ApprovalRequest::grant_root),
                 field<NullAsDefault>("availableDecisions", &ApprovalRequest::available_decisions,
                                      kDefault))

}  // namespace nolm::codex
