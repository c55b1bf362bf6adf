#pragma once
// The Claude Code harness's output reader run inside a session: each event
// goes through handle_agent_event in line order, answers go to the agent's
// stdin writer, and the end of the output is handle_agent_exit, after which
// `reader_done` (when given) is set and the agent is reaped.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/agent_events.h"
#include "engine/agent_writer.h"
#include "harness/claude_code/permissions.h"
#include "runtime/child_process.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

asio::awaitable<void> read_claude_session_output(
    AgentContext agent, runtime::PipeReader output, AgentWriter writer, events::EventSink& sink,
    std::shared_ptr<claude_code::PendingPermissions> pending_permissions,
    std::shared_ptr<std::atomic<bool>> reader_done = nullptr);

}  // namespace nolm::engine
