#pragma once
// Which permission mode an agent runs under: the mode each harness offers in
// place of a recorded one, and the mode of a new task, which may not run
// looser than the sessions that start it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/approval_policy.h"
#include "records/harness_kind.h"

namespace nolm::orchestration {

using records::ApprovalPolicy;
using records::HarnessKind;

// plan 0, manual 1, auto and dontAsk 2, bypassPermissions 3.
int looseness(ApprovalPolicy mode);
// As written to agents: auto is shown as "auto".
std::string_view mode_display_name(ApprovalPolicy mode);
// "plan", "manual", "auto" or "acceptEdits", "dontAsk", "bypassPermissions".
std::optional<ApprovalPolicy> mode_named(std::string_view name);

// The mode that goes with the harness for a recorded mode.
ApprovalPolicy permission_mode_for_harness(const HarnessKind& harness, ApprovalPolicy mode);

// A session that starts a task, as far as its mode matters.
struct StartingSession {
  ApprovalPolicy mode = ApprovalPolicy::Auto;
  bool for_bot = false;  // the session works for a bot (a bot's chat or task)
};

struct TaskModeAsk {
  std::optional<std::string> requested;
  // The session the request names as its parent.
  std::optional<StartingSession> named;
  // The session whose agent runs the requesting process, proven from the
  // connection; the request can lower its limit, never raise it.
  std::optional<StartingSession> proven;
  // The requester is held at the strictest mode (below this program but
  // below no live session's agent, or not proven).
  bool strictest = false;
  HarnessKind harness;
};

struct TaskMode {
  ApprovalPolicy mode = ApprovalPolicy::Auto;
  std::optional<std::string> note;  // "Asked for {}, got {}: …" when lowered
};

// The one rule for the mode of a new task session; fails only on a name
// that is no mode.
Result<TaskMode> task_permission_mode(const TaskModeAsk& ask);

}  // namespace nolm::orchestration
