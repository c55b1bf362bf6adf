#pragma once
// Steering a session's running agent: switching its agent, taking back a
// queued message, stopping one background task of its turn in the agent's
// own protocol, and what removing its worktree would lose.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "engine/queue.h"
#include "git/worktrees.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/harness_kind.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::session_actions {

namespace asio = boost::asio;

// Moves the session to another agent: "no session {}" for an unknown
// session, nothing for the agent it runs already, and "{} is not a {}
// model" for a model the agent does not offer.
asio::awaitable<Result<>> switch_agent(std::string session_id, records::HarnessKind harness,
                                       std::string model, std::optional<records::Effort> effort,
                                       records::ApprovalPolicy permission_mode, bool fast,
                                       events::EventSink& sink);

// The newest visible message of the running agent's queue, taken back; null
// when no agent runs or nothing visible waits.
asio::awaitable<std::optional<engine::QueuedMessage>> cancel_queued(std::string session_id,
                                                                    events::EventSink& sink);

// What removing the session's worktree would lose; nothing for a session
// without a worktree (or with one removed already) and for an unknown one.
asio::awaitable<Result<git::WorktreeDisposition>> worktree_disposition(std::string session_id);

// Claude Code: a "stop_task" control request. Grok: "_x.ai/task/kill", then
// "_x.ai/subagent/cancel" for an id that is no task of its ("not_found" at
// "/result/outcome" of the kill's result). Every other harness fails with
// "this control is not wired for this harness".
asio::awaitable<Result<>> stop_task(std::string session_id, std::string task_id);

// Whether the kill's result says the id names no task.
bool task_not_found(const nlohmann::json& kill_result);

}  // namespace nolm::session_actions
