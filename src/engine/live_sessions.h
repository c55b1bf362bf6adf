#pragma once
// The registry of live sessions: one slot per session touched since the
// process started, holding the session's running agent while its process
// runs and the session's one event counter. Slots are never removed. Lock
// order: the registry (held only for a lookup, an insertion or a copy), a
// slot, the agent's turn, its queue, its event counter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/agent_writer.h"
#include "engine/event_counter.h"
#include "engine/queue.h"
#include "engine/turn_state.h"
#include "records/approval_policy.h"
#include "records/effort.h"
#include "records/harness_kind.h"
#include "runtime/async_mutex.h"
#include "runtime/child_process.h"

namespace nolm::claude_code {
struct PendingPermissions;
}
namespace nolm::codex {
class RpcClient;
}
namespace nolm::grok {
struct GrokAgent;
}

namespace nolm::fx {
struct FxSession;  // harness/fx/session.h
}

namespace nolm::engine {

namespace asio = boost::asio;
using records::HarnessKind;

// Per-harness connections, in the order of the harness kinds. Only Claude
// Code's is complete here; the others are the least their harnesses build on.
struct ClaudeLink {
  AgentWriter writer;
};
struct CodexSettingsCell;  // launch_lines.h
struct CodexAgent;         // codex_session.h
struct CodexLink {
  std::shared_ptr<CodexSettingsCell> settings;
  std::shared_ptr<CodexAgent> agent;  // none before the harness starts one
};
struct PiAgent;  // pi_session.h
struct PiLink {
  std::shared_ptr<PiAgent> agent;  // none before the harness starts one
};
// The prompt stream of an agent spoken to over JSON-RPC (OpenCode): its
// input and the agent's own session id.
struct PromptLink {
  AgentWriter writer;
  std::string agent_session_id;
  std::shared_ptr<std::atomic<uint64_t>> next_request_id =
      std::make_shared<std::atomic<uint64_t>>(1);
};
// The JSON-RPC client of an agent-protocol agent (fx, Grok, OpenCode), set
// by its harness once the process runs; permission and question cards are
// answered through it.
using AcpClient = std::shared_ptr<codex::RpcClient>;
struct FxLink {
  std::shared_ptr<fx::FxSession> session;  // none before the harness starts one
  AcpClient acp;
};
struct GrokLink {
  AcpClient acp;
  std::shared_ptr<grok::GrokAgent> agent;  // none before the harness starts one
};
struct OpenCodeAgent;  // opencode_session.h
struct OpenCodeLink {
  PromptLink prompt;
  AcpClient acp;
  std::shared_ptr<OpenCodeAgent> agent;  // none before the harness starts one
};
using AgentLink = std::variant<ClaudeLink, CodexLink, PiLink, FxLink, GrokLink, OpenCodeLink>;

// The agent's unanswered permission requests and questions by request id;
// every harness fills the same table, the answer operations empty it.
using PendingCell = std::shared_ptr<claude_code::PendingPermissions>;

// The agent's process through a pidfd of its own, so that a task without
// the slot can end it (the slot's holder may be stuck writing to it).
struct AgentKill {
  explicit AgentKill(int pid);
  ~AgentKill();
  AgentKill(const AgentKill&) = delete;
  AgentKill& operator=(const AgentKill&) = delete;
  void kill() const;
  int pid() const { return pid_; }
  // Whether the process has not ended yet (its pidfd is not readable).
  bool running() const;

 private:
  int pid_ = -1;
  int pidfd_ = -1;
};

struct RunningAgent {
  std::optional<runtime::ChildProcess> child;
  std::shared_ptr<AgentKill> kill;
  // Set once the agent's output reader has handled the end of its output.
  std::shared_ptr<std::atomic<bool>> reader_done;
  HarnessKind harness;
  std::string session_id;
  std::string model;
  AgentLink link;
  SharedCounter next_seq;
  TurnCell turn;
  PendingCell pending;
  QueueCell queue;
  bool fast = false;
  records::ApprovalPolicy permission_mode = records::ApprovalPolicy::Auto;
  std::optional<records::Effort> effort;
};

// A fresh set of shared cells for an agent whose next event is `first_seq`.
RunningAgent new_running_agent(HarnessKind harness, std::string session_id, AgentLink link,
                               uint64_t first_seq);

struct SlotState {
  runtime::AsyncMutex lock;
  std::optional<RunningAgent> agent;  // guarded by lock
  // Made from the log on first use; every agent of the session and its
  // reader number with it. Guarded by lock.
  SharedCounter counter;
  // Set by delete_session: sends and appends are refused until a new
  // session takes the id. Guarded by lock.
  bool deleted = false;
  std::mutex kill_mutex;
  std::shared_ptr<AgentKill> kill;  // the agent's, guarded by kill_mutex
  // The turn cell of the agent placed here, guarded by kill_mutex: read
  // without the slot's lock, which a taker may hold while it waits for the
  // taken agent's reader.
  const void* held_turn = nullptr;
};
using LiveSession = std::shared_ptr<SlotState>;

// The caller holds the slot's lock.
asio::awaitable<Result<SharedCounter>> session_counter(SlotState& slot,
                                                       const std::string& session_id);
void place_agent(SlotState& slot, RunningAgent agent);
std::optional<RunningAgent> take_slot_agent(SlotState& slot);
// Whether the session's slot holds an agent other than the one whose turn
// cell is `turn` (a newer agent took its place).
asio::awaitable<bool> slot_holds_another(std::string session_id, const void* turn);

// The slot's lock; when it does not come within `patience` (a holder
// writing to an agent that stopped reading), the slot's agent is killed,
// which fails the holder's write. `killed`, when given, tells whether it was.
asio::awaitable<runtime::AsyncMutex::Guard> lock_slot_or_kill(
    SlotState& slot, std::chrono::milliseconds patience = std::chrono::seconds(2),
    bool* killed = nullptr);
// A line to the slot's agent; killed when the write does not end within
// `limit`. The caller holds the slot's lock.
asio::awaitable<Result<>> write_or_kill(SlotState& slot, AgentWriter writer, std::string line,
                                        std::chrono::milliseconds limit = std::chrono::seconds(3));

// Ends the agent (stop_agent with `stop`, else close_agent), then waits at
// most a few seconds for its reader to handle the end of its output: its
// queued messages logged and its turn end shown.
asio::awaitable<Result<>> retire_agent(RunningAgent agent, bool stop);
// Closes the log the counter kept open for a running agent.
asio::awaitable<void> release_log(SharedCounter counter);

asio::awaitable<LiveSession> live_slot(std::string session_id);
// Every slot, copied under the registry's lock.
asio::awaitable<std::vector<LiveSession>> live_slots();
asio::awaitable<std::optional<LiveSession>> live_session(std::string session_id);
struct LiveAgentPid {
  std::string session_id;
  int pid = 0;
};
// The process of every live session's agent that is still running; no
// slot's lock is waited for.
asio::awaitable<std::vector<LiveAgentPid>> live_agent_pids();
// A slot locked by somebody else counts as live.
asio::awaitable<bool> has_live_agent(std::string session_id);
// Waits for the slot with lock_slot_or_kill.
asio::awaitable<std::optional<RunningAgent>> take_agent(std::string session_id);
asio::awaitable<void> close_session_agent(std::string session_id);
// Ends the session's agent only when nothing happens in it now (see
// agent_idle_for); true when it did.
asio::awaitable<bool> close_agent_if_idle(std::string session_id);
asio::awaitable<bool> is_turn_running(std::string session_id);
// Whether nothing has happened for `limit`: no turn, background task,
// pending request or queued message, and no lock held by anybody.
bool agent_idle_for(const RunningAgent& agent, std::chrono::system_clock::time_point now,
                    std::chrono::system_clock::duration limit);

Result<RunningAgent*> require_running_session(std::optional<RunningAgent>& slot,
                                              const std::string& session_id);
Result<AgentWriter> require_harness_control(const AgentLink& link);

// Ends the agent's process by its harness's rule. Fails only for Claude
// Code, Codex and Grok, when killing or reaping fails.
asio::awaitable<Result<>> close_agent(RunningAgent agent);
// close_agent after ending the processes below the agent's.
asio::awaitable<Result<>> stop_agent(RunningAgent agent);
asio::awaitable<void> stop_all_sessions();
// One pass of the idle-agent watcher: every slot that is free at once and
// whose agent is idle for `limit` is emptied and its agent closed.
asio::awaitable<void> close_idle_agents(std::chrono::system_clock::time_point now,
                                        std::chrono::system_clock::duration limit);

// The restart handshake with the send gate.
std::atomic<bool>& restart_pending();
std::atomic<uint64_t>& sends_in_flight();
bool is_shutting_down();
void begin_quit();
asio::awaitable<bool> all_sessions_idle();
// Checks every 2 seconds until no send is in flight and no turn runs, then
// logs "[serve] restarting onto the binary now on disk" and calls `restart`
// (the server's restart, which belongs to the local server).
asio::awaitable<void> restart_when_idle(std::function<void()> restart,
                                        std::chrono::milliseconds period = std::chrono::seconds(2));

// Empties the registry (tests only).
asio::awaitable<void> forget_live_sessions_for_tests();

}  // namespace nolm::engine
