/*
 * Writes messages to an agent process's input pipe as newline-ended lines. Both send_to_agent
 * overloads end in send_line_to_agent, the one place that writes. It shares its lock with
 * close_agent_writer, so a close waits until a line being written is done.
 */
#include "engine/agent_writer.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "runtime/os_error.h"

namespace nolm::engine {

AgentWriter make_agent_writer(runtime::PipeWriter pipe) {
  return std::make_shared<AgentStdin>(std::move(pipe));
}

asio::awaitable<Result<>> send_line_to_agent(AgentWriter writer, std::string line) {
  line.push_back('\n');
  auto guard = co_await writer->lock.lock();
  // The system's own error, as a write to a descriptor already closed gives.
  if (!writer->pipe) co_return std::unexpected(os_error_text(EBADF));
  CO_TRY_VOID(co_await writer->pipe->write_all_bare(line));
  co_return Result<>{};
}

asio::awaitable<FaultResult<>> send_to_agent(AgentWriter writer, const nlohmann::json& message) {
  std::string line;
  line.reserve(128);
  try {
    // Strict makes dump throw on invalid UTF-8 instead of replacing or dropping the bytes, and the
    // catch turns that into a Fault.
    line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    co_return std::unexpected(Fault::caused("could not serialise the message", e.what()));
  }
  co_return co_await send_line_to_agent(std::move(writer), std::move(line));
}

asio::awaitable<Result<>> send_to_agent(AgentWriter writer,
                                        const claude_code::ControlEnvelope& envelope) {
  co_return co_await send_line_to_agent(std::move(writer), envelope.line);
}

asio::awaitable<void> close_agent_writer(AgentWriter writer) {
  auto guard = co_await writer->lock.lock();
  if (writer->pipe) writer->pipe->close();
  // Emptying the optional is what makes later sends fail with EBADF.
  writer->pipe.reset();
}

}  // namespace nolm::engine
