#pragma once
// The tasks of a running pi: one reads its standard output line by line
// (replies to their waiting commands, dialogs to question cards, events
// mapped into agent events in order), one drains its standard error into
// the log. What the session engine does with an event and with the end of
// the process comes in as hooks, since the engine sits above the harness.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harness/pi/dialogs.h"
#include "harness/pi/rpc.h"
#include "harness/stderr_tail.h"
#include "records/agent_event.h"
#include "runtime/child_process.h"

namespace nolm::pi {

inline constexpr std::string_view kPiStopped = "pi stopped before the turn finished";

struct PiOutputHooks {
  // The session engine's handling of one event; awaited before the next.
  std::function<asio::awaitable<void>(records::AgentEvent event)> finish_turn;
  // Called once when the output has ended, before the desk closes.
  std::function<asio::awaitable<void>(std::string reason)> agent_exit;
};

struct PiOutput {
  std::string session_id;
  PiRpc rpc;
  // Placeholder numbers: the engine renumbers each event in the session's order.
  std::shared_ptr<std::atomic<uint64_t>> seq;
  uint64_t registration = 0;
  PiOutputHooks hooks;
};

asio::awaitable<void> read_pi_output(PiOutput output, runtime::PipeReader stdout_pipe);
asio::awaitable<void> read_pi_stderr(runtime::PipeReader stderr_pipe,
                                     std::shared_ptr<harness::StderrTail> tail = nullptr);
// A one-off pi's output: only replies matter.
asio::awaitable<void> route_oneoff_output(runtime::PipeReader stdout_pipe, PiRpc rpc);

// The trace line of NOLM_PI_TRACE: secrets masked, cut to 400 characters.
std::string pi_trace_line(std::string_view session_id, std::string_view line);

}  // namespace nolm::pi
