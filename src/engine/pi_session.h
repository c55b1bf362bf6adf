#pragma once
// A session's pi: its start (process, desk registration, output reader,
// handshake), its stop, and what the engine sends it once it runs: prompts,
// compaction, interrupts, model and effort switches and dialog answers, all
// through its command client.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "engine/turn_start.h"
#include "harness/harness.h"
#include "harness/pi/dialogs.h"
#include "harness/pi/process.h"  // stop_pi
#include "harness/pi/rpc.h"

namespace nolm::engine {

struct AgentStart;  // agent_start.h

// What a running pi session's link holds.
struct PiAgent {
  pi::PiRpc rpc;
  uint64_t registration = 0;
};

asio::awaitable<Result<RunningAgent>> start_pi(const AgentStart& start);

nlohmann::json pi_prompt_params(const std::string& text, bool steer,
                                const std::vector<AttachedImage>& images);
// "prompt"; true when a turn follows (pi did not deal with it by itself).
asio::awaitable<FaultResult<bool>> deliver_pi(const PiLink& link, const std::string& text,
                                              const std::vector<AttachedImage>& images, bool steer,
                                              bool& request_failed);
asio::awaitable<FaultResult<>> compact_pi(const PiLink& link);
// The open dialogs cancelled, then "clear_queue" and "abort". Answers how
// many messages pi still holds after that: a pi that knows no "clear_queue"
// keeps what was steered into the run and would send it after the next one.
asio::awaitable<Result<std::uint64_t>> interrupt_pi(const pi::PiDesk& desk);
asio::awaitable<Result<>> switch_pi_model(const PiLink& link, const harness::ModelOption& model);
asio::awaitable<Result<>> switch_pi_effort(const PiLink& link, records::Effort effort);

}  // namespace nolm::engine
