#pragma once
// Steering a session's running agent: stopping one background task of its
// turn, in the agent's own protocol.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace nolm::commands {

namespace asio = boost::asio;

// Claude Code: a "stop_task" control request. Grok: "_x.ai/task/kill", then
// "_x.ai/subagent/cancel" for an id that is no task of its ("not_found" at
// "/result/outcome" of the kill's result). Every other harness fails with
// "this control is not wired for this harness".
asio::awaitable<Result<>> stop_task(std::string session_id, std::string task_id);

// Whether the kill's result says the id names no task.
bool task_not_found(const nlohmann::json& kill_result);

}  // namespace nolm::commands
