#pragma once
// The two tasks of a running Codex app server: one reads its standard
// output line by line (replies to their waiting requests, approval requests
// to permission cards, other requests refused, notifications mapped into
// agent events in order), one drains its standard error into the log. What
// the session engine does with an event and with the end of the process
// comes in as hooks, since the engine sits above the harness.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/claude_code/permissions.h"
#include "harness/codex/rpc.h"
#include "harness/handover.h"
#include "harness/stderr_tail.h"
#include "records/agent_event.h"
#include "runtime/async_mutex.h"
#include "runtime/child_process.h"

namespace nolm::codex {

// The Codex thread a session runs, shared with the interrupt: the output
// task keeps the id of its running turn.
struct CodexThread {
  runtime::AsyncMutex lock;
  std::optional<std::string> current_turn_id;  // guarded by lock

  asio::awaitable<std::optional<std::string>> turn_id() {
    auto guard = co_await lock.lock();
    co_return current_turn_id;
  }
  asio::awaitable<void> set_turn_id(std::optional<std::string> id) {
    auto guard = co_await lock.lock();
    current_turn_id = std::move(id);
  }
};

struct CodexThreadBinding {
  std::string thread_id;
  std::shared_ptr<CodexThread> thread;
};

// Given by the session start when the thread is open.
using BindingSlot = harness::Handover<CodexThreadBinding>;

struct CodexOutputHooks {
  // The session engine's handling of one event; awaited before the next.
  std::function<asio::awaitable<void>(records::AgentEvent event)> finish_turn;
  // Called once when the output has ended.
  std::function<asio::awaitable<void>(std::string reason)> agent_exit;
};

struct CodexOutput {
  std::string session_id;
  RpcClient client;
  std::shared_ptr<std::atomic<uint64_t>> seq;
  std::shared_ptr<claude_code::PendingPermissions> pending_permissions;
  std::shared_ptr<BindingSlot> binding;
  CodexOutputHooks hooks;
};

inline constexpr std::string_view kCodexStopped = "Codex stopped before the turn finished";
inline constexpr std::string_view kCannotAnswerYet = "This client cannot answer that request yet.";

// Runs until the output ends, then fails the waiting requests and awaits
// agent_exit. Nothing a line holds ends it.
asio::awaitable<void> read_codex_output(CodexOutput output, runtime::PipeReader stdout_pipe);
asio::awaitable<void> read_codex_stderr(runtime::PipeReader stderr_pipe,
                                        std::shared_ptr<harness::StderrTail> tail = nullptr);

}  // namespace nolm::codex
