#pragma once
// One session's entry in the session index ("index.json" in the "sessions"
// folder), also pushed whole with "session_created" and "session_changed".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/empty_if_unknown.h"
#include "records/harness_kind.h"
#include "records/issue_ref.h"

namespace nolm::records {

enum class SessionStatus : uint8_t { Idle, InProgress, Completed };
NOLM_JSON_ENUM(SessionStatus, "SessionStatus", {"idle", SessionStatus::Idle},
               {"in_progress", SessionStatus::InProgress}, {"completed", SessionStatus::Completed})

// An index written by an earlier build may say "error" for a session whose
// agent ended mid-turn: that reads as completed, what such an end leaves now.
inline bool nolm_json_enum_alias(const SessionStatus*, std::string_view name, SessionStatus& out) {
  if (name != "error") return false;
  out = SessionStatus::Completed;
  return true;
}

// What a stalled task needs from the user.
struct TaskNeed {
  std::string text;
  std::string at;  // RFC 3339 UTC with milliseconds, stamped by the store

  friend bool operator==(const TaskNeed&, const TaskNeed&) = default;
};
// An array of any length but two fails by its length; a longer one is
// named "fewer elements in array" however it was read.
NOLM_JSON_RECORD_DESC(TaskNeed, record<TaskNeed>("TaskNeed", field("text", &TaskNeed::text),
                                                 field("at", &TaskNeed::at))
                                    .longer_array_as_fewer())

struct SessionIndexItem {
  std::string session_id;
  HarnessKind harness;
  std::string cwd;
  std::string project_path;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_name;
  bool worktree_removed = false;
  std::string title;
  bool title_locked = false;
  std::string model;
  std::optional<Effort> effort;
  std::optional<std::string> effort_above;
  ApprovalPolicy permission_mode = ApprovalPolicy::Auto;
  bool fast = false;
  SessionStatus status = SessionStatus::Idle;
  std::optional<std::string> fork_from;
  std::optional<std::string> thread_id;
  std::vector<IssueRef> issues;
  std::optional<std::string> parent_session_id;
  std::string created;
  std::string modified;
  bool archived = false;
  bool pinned = false;
  bool hidden = false;
  bool aside = false;
  std::optional<std::string> continue_at;
  bool continue_off = false;
  std::optional<TaskNeed> need;
  std::optional<std::string> adopted_by;
  std::optional<std::string> routine_run;
  std::vector<HarnessKind> other_agents;
  bool switched = false;
  // Each harness's own conversation id in this session, by harness id; the
  // current harness's is also `thread_id`, which older entries hold alone.
  std::map<std::string, std::string> agent_threads;
  // Keys a newer version wrote, kept sorted and written back after the rest.
  nlohmann::json extra;

  friend bool operator==(const SessionIndexItem&, const SessionIndexItem&) = default;
};
NOLM_JSON_RECORD_DESC(
    SessionIndexItem,
    record<SessionIndexItem>(
        "SessionIndexItem", field("sessionId", &SessionIndexItem::session_id),
        field("harness", &SessionIndexItem::harness), field("cwd", &SessionIndexItem::cwd),
        field("projectPath", &SessionIndexItem::project_path),
        field("branch", &SessionIndexItem::branch),
        field("worktreeName", &SessionIndexItem::worktree_name),
        field("worktreeRemoved", &SessionIndexItem::worktree_removed, kDefault),
        field("title", &SessionIndexItem::title),
        field("titleLocked", &SessionIndexItem::title_locked, kDefault),
        field<EmptyIfUnknown>("model", &SessionIndexItem::model, kDefault),
        field("effort", &SessionIndexItem::effort),
        field("effortAbove", &SessionIndexItem::effort_above, kOmitNone),
        field("permissionMode", &SessionIndexItem::permission_mode, kDefault),
        field("fast", &SessionIndexItem::fast, kDefault),
        field("status", &SessionIndexItem::status, kDefault),
        field("forkFrom", &SessionIndexItem::fork_from),
        field("threadId", &SessionIndexItem::thread_id),
        field("issues", &SessionIndexItem::issues, kDefault),
        field("parentSessionId", &SessionIndexItem::parent_session_id),
        field("created", &SessionIndexItem::created),
        field("modified", &SessionIndexItem::modified),
        field("archived", &SessionIndexItem::archived), field("pinned", &SessionIndexItem::pinned),
        field("hidden", &SessionIndexItem::hidden, kDefault),
        field("aside", &SessionIndexItem::aside, kDefault),
        field("continueAt", &SessionIndexItem::continue_at, kOmitNone),
        field("continueOff", &SessionIndexItem::continue_off, kDefault),
        field("need", &SessionIndexItem::need, kOmitNone),
        field("adoptedBy", &SessionIndexItem::adopted_by, kOmitNone),
        field("routineRun", &SessionIndexItem::routine_run, kOmitNone),
        field("otherAgents", &SessionIndexItem::other_agents, kDefault | kOmitEmpty),
        field("switched", &SessionIndexItem::switched, kDefault | kOmitFalse),
        field("agentThreads", &SessionIndexItem::agent_threads, kDefault | kOmitEmpty))
        .keep_unknown(&SessionIndexItem::extra))

// Reads one entry from JSON text (only white space may follow it).
Result<SessionIndexItem> read_session_index_item(std::string_view text);
// The same rules over an already parsed value, as entries arrive inside
// command arguments.
Result<SessionIndexItem> session_record_from_value(const nlohmann::json& value);

// Compact text, keys in declaration order, unknown keys last.
std::string write_session_index_item(const SessionIndexItem& item);
// The pushed form: the same keys and values, objects sorted by key.
struct AsValue {};
inline constexpr AsValue as_value{};
nlohmann::json write_session_index_item(AsValue, const SessionIndexItem& item);

std::string_view serialize_session_status(SessionStatus status);

}  // namespace nolm::records
