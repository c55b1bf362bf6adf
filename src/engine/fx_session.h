#pragma once
// A session's fx: its start (process, output reader, the conversation opened
// or resumed, the session's settings brought in) and its stop. Prompts,
// switches and compaction go through the fx harness's controls on the
// link's FxSession.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "engine/live_sessions.h"

namespace nolm::engine {

struct AgentStart;  // agent_start.h

asio::awaitable<Result<RunningAgent>> start_fx(const AgentStart& start);
// "session/close" (answered or not within 2 seconds), then fx's input is
// closed once what is queued is written; the caller then waits for the exit.
asio::awaitable<void> close_fx_conversation(std::shared_ptr<fx::FxSession> session);

}  // namespace nolm::engine
