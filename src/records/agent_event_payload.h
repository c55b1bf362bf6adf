/*
 * Joins the separate families of event records into one std::variant and declares how it travels
 * as JSON. The held alternative's position gives the tag to write, and on reading the tag leads
 * back to the position. A tag outside the list ends in Unrecognized, so a new kind of event does
 * not by itself make an event unreadable. AgentEvent carries this union as its payload, while the
 * two functions at the end handle a payload alone, the reader reporting failure as text in its
 * Result. The three aliases are the same types as the records they name, so code that visits the
 * variant meets SessionInfo, DeltaEvent and Usage.
 */
#pragma once
// What happened in an agent event: one union over every payload kind, tagged
// by "type". Each family of variants has its own header.

#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "json/codec.h"
#include "records/card_events.h"
#include "records/delta_events.h"
#include "records/learning_events.h"
#include "records/message_events.h"
#include "records/notice_events.h"
#include "records/permission_events.h"
#include "records/secret_events.h"
#include "records/session_info.h"
#include "records/subagent_events.h"
#include "records/tool_events.h"
#include "records/turn_events.h"
#include "records/usage.h"

namespace nolm::records {

// Variants that wrap one record whose keys stand beside "type".
using TurnStarted = SessionInfo;
using Delta = DeltaEvent;
using UsageUpdate = Usage;

// In declaration order; Unrecognized takes every tag not listed.
using AgentEventPayload =
    std::variant<TurnStarted, TurnCompleted, UserMessage, AssistantText, Reasoning, Delta,
                 ToolCallStarted, ToolCallCompleted, FileEdits, SubagentStarted, SubagentProgress,
                 SubagentCompleted, BackgroundTasksChanged, UsageUpdate, RateLimited,
                 PermissionRequested, QuestionsAsked, PermissionDecided, PermissionDenied,
                 FastModeNotice, Notice, AgentSwitched, TaskStarted, MergeCard, IssueCard,
                 IssueApproved, SecretRequested, SecretAnswered, Learned, LearnedUndone, Reaction,
                 RepoChanged, ModelRequestStarted, ContextCompactionStarted, ApiRetry,
                 ContextCompacted, Error, Unrecognized>;
// Both lists are matched to the variant by position: index 13 is UsageUpdate, tagged
// "usage_update", with an empty name because it wraps Usage. The other empty names are at 0 and 5.
// Index 5 is itself a union, so a text piece carries two tags side by side, "type": "delta" and
// "delta": "text_delta". catch_all is the index of Unrecognized, the last of the 38. A kind
// inserted before it needs an entry at the same place in the variant and in both lists, and moves
// the size to 39 and catch_all to 38; a slip in one list would pair later kinds with the wrong
// tag.
NOLM_JSON_UNION(AgentEventPayload,
                (UnionDesc<AgentEventPayload, 38>{
                    .name = "AgentEventPayload",
                    .tag_key = "type",
                    .tags = {"turn_started",
                             "turn_completed",
                             "user_message",
                             "assistant_text",
                             "reasoning",
                             "delta",
                             "tool_call_started",
                             "tool_call_completed",
                             "file_edits",
                             "subagent_started",
                             "subagent_progress",
                             "subagent_completed",
                             "background_tasks_changed",
                             "usage_update",
                             "rate_limited",
                             "permission_requested",
                             "questions_asked",
                             "permission_decided",
                             "permission_denied",
                             "fast_mode_notice",
                             "notice",
                             "agent_switched",
                             "task_started",
                             "merge_card",
                             "issue_card",
                             "issue_approved",
                             "secret_requested",
                             "secret_answered",
                             "learned",
                             "learned_undone",
                             "reaction",
                             "repo_changed",
                             "model_request_started",
                             "context_compaction_started",
                             "api_retry",
                             "context_compacted",
                             "error",
                             "unrecognized"},
                    // Newtype variants (empty here) are named by their wrapped record.
                    .variant_names = {"",
                                      "TurnCompleted",
                                      "UserMessage",
                                      "AssistantText",
                                      "Reasoning",
                                      "",
                                      "ToolCallStarted",
                                      "ToolCallCompleted",
                                      "FileEdits",
                                      "SubagentStarted",
                                      "SubagentProgress",
                                      "SubagentCompleted",
                                      "BackgroundTasksChanged",
                                      "",
                                      "RateLimited",
                                      "PermissionRequested",
                                      "QuestionsAsked",
                                      "PermissionDecided",
                                      "PermissionDenied",
                                      "FastModeNotice",
                                      "Notice",
                                      "AgentSwitched",
                                      "TaskStarted",
                                      "MergeCard",
                                      "IssueCard",
                                      "IssueApproved",
                                      "SecretRequested",
                                      "SecretAnswered",
                                      "Learned",
                                      "LearnedUndone",
                                      "Reaction",
                                      "RepoChanged",
                                      "ModelRequestStarted",
                                      "ContextCompactionStarted",
                                      "ApiRetry",
                                      "ContextCompacted",
                                      "Error",
                                      "Unrecognized"},
                    .catch_all = 37}))

// The union alone, from a whole JSON text.
Result<AgentEventPayload> read_agent_event_payload(std::string_view text);
// Compact text, "type" first.
std::string write_agent_event_payload(const AgentEventPayload& payload);

}  // namespace nolm::records
