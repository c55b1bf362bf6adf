#pragma once
// Lines to an agent process's standard input: one compact JSON value and a
// newline per message, written whole under the writer's lock so messages of
// different tasks never interleave.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/fault.h"
#include "base/result.h"
#include "harness/claude_code/control.h"
#include "runtime/async_mutex.h"
#include "runtime/child_process.h"

namespace nolm::engine {

namespace asio = boost::asio;

struct AgentStdin {
  explicit AgentStdin(runtime::PipeWriter pipe) : pipe(std::move(pipe)) {}
  runtime::AsyncMutex lock;
  std::optional<runtime::PipeWriter> pipe;  // guarded by lock; none once closed
};
using AgentWriter = std::shared_ptr<AgentStdin>;

AgentWriter make_agent_writer(runtime::PipeWriter pipe);

// Fails with the serialisation error before anything is written, or with the
// system's error of the write; a failed write leaves the writer usable.
asio::awaitable<FaultResult<>> send_to_agent(AgentWriter writer, const nlohmann::json& message);
// A Claude Code control request, its envelope's keys in their own order.
asio::awaitable<Result<>> send_to_agent(AgentWriter writer,
                                        const claude_code::ControlEnvelope& envelope);
// The same for a line already serialised (without its newline).
asio::awaitable<Result<>> send_line_to_agent(AgentWriter writer, std::string line);

// The agent reads the end of its input; later writes fail.
asio::awaitable<void> close_agent_writer(AgentWriter writer);

}  // namespace nolm::engine
