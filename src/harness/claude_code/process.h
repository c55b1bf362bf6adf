#pragma once
// The two tasks of a running Claude Code process: one reads its standard
// output line by line and turns each line into work (agent events, answers
// to its control requests, reactions), one drains its standard error into
// the log. What the session engine does with an event, how a line reaches
// the agent and what the end of the process means come in as hooks, since
// the engine sits above the harness.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "harness/claude_code/permissions.h"
#include "harness/claude_code/records.h"
#include "records/agent_event.h"
#include "runtime/child_process.h"

namespace nolm::claude_code {

namespace asio = boost::asio;

struct ClaudeOutputHooks {
  // One line to the agent's standard input (without its line end).
  std::function<asio::awaitable<Result<>>(std::string line)> send;
  // The session engine's handling of one event; awaited before the next line.
  std::function<asio::awaitable<void>(records::AgentEvent event)> finish_turn;
  // Whether the session engine has sent a turn that is still open.
  std::function<asio::awaitable<bool>()> turn_sent;
  // Called once when the output has ended.
  std::function<asio::awaitable<void>(std::string reason)> agent_exit;
  // The reaction the agent's react tool asks for, checked and made by the
  // bots (nothing recorded); the refusal is told to the agent.
  std::function<asio::awaitable<Result<records::Reaction>>(std::string emoji)> react;
};

struct ClaudeOutput {
  std::string session_id;
  std::string folder;  // the session's working folder
  std::shared_ptr<std::atomic<uint64_t>> seq;
  std::shared_ptr<PendingPermissions> pending_permissions;
  ClaudeOutputHooks hooks;
};

inline constexpr std::string_view kClaudeStopped = "Claude Code stopped before the turn finished";

// Runs until the output ends, then awaits agent_exit. A line that cannot be
// read or mapped, a failed write or a line that is not UTF-8 never ends it.
asio::awaitable<void> read_claude_output(ClaudeOutput output, runtime::PipeReader stdout_pipe);
asio::awaitable<void> read_claude_stderr(std::string session_id, runtime::PipeReader stderr_pipe);

// The whole line as one event; the error is the JSON reader's message.
Result<ClaudeCodeEvent> parse_claude_line(std::string_view line);
// The "request_id" of a control_request line whose body could not be read.
std::optional<std::string> unread_request_id(std::string_view line);
bool is_result_line(std::string_view line);
bool is_task_notification_result(const ClaudeCodeEvent& event);

}  // namespace nolm::claude_code
