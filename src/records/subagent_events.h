/*
 * Carries reports on side work as plain records, each with its JSON table. The subagent records
 * share agent_id and the task records task_id; these are bare strings, and nothing here checks
 * that a progress or completion report follows a matching start. Joining the events of one
 * subagent is left to the reader of the stream.
 */
#pragma once
// Work beside the main conversation: subagents, started tasks and the agent's
// background tasks. Free-text keys carry what the agent reports, unchecked.

#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "records/usage.h"

namespace nolm::records {

struct SubagentStarted {
  std::string agent_id;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> prompt;

  friend bool operator==(const SubagentStarted&, const SubagentStarted&) = default;
};
// The two optional texts have no kDefault, so the array form needs all four values, by the rule
// noted at ToolResult.
NOLM_JSON_RECORD(SubagentStarted, "SubagentStarted", field("agentId", &SubagentStarted::agent_id),
                 field("label", &SubagentStarted::label),
                 field("description", &SubagentStarted::description),
                 field("prompt", &SubagentStarted::prompt))

struct SubagentProgress {
  std::string agent_id;
  std::optional<std::string> description;
  std::optional<std::string> last_tool;
  std::optional<Usage> usage;

  friend bool operator==(const SubagentProgress&, const SubagentProgress&) = default;
};
// No label is repeated here; it has to come from the SubagentStarted with the same agent_id.
NOLM_JSON_RECORD(SubagentProgress, "SubagentProgress",
                 field("agentId", &SubagentProgress::agent_id),
                 field("description", &SubagentProgress::description),
                 field("lastTool", &SubagentProgress::last_tool),
                 field("usage", &SubagentProgress::usage))

struct SubagentCompleted {
  std::string agent_id;
  // Kept as text so that an unlisted word survives; code that branches on it needs a case for
  // other words.
  std::string status;  // "completed", "failed", "stopped" or the agent's word
  std::optional<std::string> summary;
  std::optional<Usage> usage;

  friend bool operator==(const SubagentCompleted&, const SubagentCompleted&) = default;
};
NOLM_JSON_RECORD(SubagentCompleted, "SubagentCompleted",
                 field("agentId", &SubagentCompleted::agent_id),
                 field("status", &SubagentCompleted::status),
                 field("summary", &SubagentCompleted::summary),
                 field("usage", &SubagentCompleted::usage))

struct BackgroundTask {
  std::string task_id;
  std::string task_type;
  std::string description;

  friend bool operator==(const BackgroundTask&, const BackgroundTask&) = default;
};
NOLM_JSON_RECORD(BackgroundTask, "BackgroundTask", field("taskId", &BackgroundTask::task_id),
                 field("taskType", &BackgroundTask::task_type),
                 field("description", &BackgroundTask::description))

// The whole list after a change; the newest event's list is the current one.
struct BackgroundTasksChanged {
  std::vector<BackgroundTask> tasks;

  friend bool operator==(const BackgroundTasksChanged&, const BackgroundTasksChanged&) = default;
};
// A missing "tasks" reads as an empty list, which means that no background task is left. Lists
// replace each other: after one with tasks a and b, one with only b says that a is gone.
NOLM_JSON_RECORD(BackgroundTasksChanged, "BackgroundTasksChanged",
                 field("tasks", &BackgroundTasksChanged::tasks, kDefault))

struct TaskStarted {
  std::string task_id;
  std::string title;

  friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
};
NOLM_JSON_RECORD(TaskStarted, "TaskStarted", field("taskId", &TaskStarted::task_id),
                 field("title", &TaskStarted::title))

}  // namespace nolm::records
