#pragma once
// A session's OpenCode: its start (rules file, configuration and permission
// texts, process, output reader, OpenCode's own session), and what the
// engine sends it once it runs: prompts, steered messages, cancels and the
// model and effort switches, all through its JSON-RPC client.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"
#include "engine/turn_start.h"
#include "harness/opencode/config.h"
#include "harness/opencode/session.h"

namespace nolm::engine {

struct AgentStart;  // agent_start.h

// What a running OpenCode session's link holds.
struct OpenCodeAgent {
  std::optional<opencode::OpenCodeSession> session;  // set once OpenCode's session is open
  // The effort set on OpenCode's session (none when its model offers none);
  // the running agent keeps the one asked for. Changed under the slot.
  std::optional<records::Effort> applied_effort;
};

// The agents OpenCode knows, listed only where edits need asking; none when
// listing failed (edits are then refused to every agent).
asio::awaitable<opencode::AgentList> list_opencode_agents(const std::filesystem::path& program,
                                                          bool v2_or_later, std::string folder,
                                                          std::string launch_dir);

asio::awaitable<Result<RunningAgent>> start_opencode(const AgentStart& start);

// A prompt, or with `steer` the awaited "_session/steering" (a prompt of its
// own unless OpenCode answers "injected").
asio::awaitable<FaultResult<>> deliver_opencode(const OpenCodeLink& link, std::string text,
                                                std::vector<AttachedImage> images, bool steer,
                                                bool& request_failed);
// Whether OpenCode said at its start that it takes steered messages.
bool opencode_steers(const AgentLink& link);
asio::awaitable<Result<>> interrupt_opencode(const OpenCodeLink& link);
asio::awaitable<Result<>> opencode_set_model(RunningAgent& agent, std::string model);
asio::awaitable<Result<>> opencode_set_effort(RunningAgent& agent,
                                              std::optional<records::Effort> effort);

}  // namespace nolm::engine
