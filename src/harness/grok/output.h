#pragma once
// The two tasks of a running grok: one reads its standard output line by
// line (the answer of the running turn's "session/prompt", replies to their
// waiting requests, the user's cards for the three requests it serves,
// every other request refused, session updates mapped into agent events in
// order), one drains its standard error into the log. What the session
// engine does with an event, a title and the end of the process comes in as
// hooks, since the engine sits above the harness.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/claude_code/permissions.h"
#include "harness/grok/session.h"
#include "harness/stderr_tail.h"
#include "records/agent_event.h"
#include "runtime/child_process.h"

namespace nolm::grok {

inline constexpr std::string_view kGrokStopped = "Grok stopped before the turn finished";
inline constexpr std::string_view kGrokExitedMidTurn = "Grok exited before finishing this turn.";
inline constexpr std::string_view kCannotAnswerYet = "This client cannot answer that request yet.";

struct GrokOutputHooks {
  // The session engine's handling of one event; awaited before the next
  // line is read.
  std::function<asio::awaitable<void>(records::AgentEvent event)> finish_turn;
  // A card for a request grok waits on: pushed to the interfaces only, never
  // handed to the turn's recording.
  std::function<asio::awaitable<void>(records::AgentEvent event)> show;
  // grok named the conversation.
  std::function<asio::awaitable<void>(std::string title)> title;
  // At the end of the output, before the running turn is closed.
  std::function<asio::awaitable<void>()> fail_queued;
  // Called once when the output has ended.
  std::function<asio::awaitable<void>(std::string reason)> agent_exit;
};

struct GrokOutput {
  std::string session_id;
  std::string cwd;
  codex::RpcClient client;
  std::shared_ptr<claude_code::PendingPermissions> pending;
  // Placeholder numbers: the engine renumbers each event in the session's order.
  std::shared_ptr<std::atomic<uint64_t>> seq;
  std::shared_ptr<std::atomic<uint64_t>> context_window;
  std::shared_ptr<AgentHandover> handover;
  GrokOutputHooks hooks;
};

// Runs until the output ends. Nothing a line holds ends it.
asio::awaitable<void> read_grok_output(GrokOutput output, runtime::PipeReader stdout_pipe);
asio::awaitable<void> read_grok_stderr(runtime::PipeReader stderr_pipe,
                                       std::shared_ptr<harness::StderrTail> tail = nullptr);

}  // namespace nolm::grok
