#pragma once
// The hooks by which each agent's output loop hands back to the engine: a
// turn's end, the queued messages failed, and the agent's exit, all on the
// agent's own cells.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/agent_events.h"

namespace nolm::engine {

using FinishTurnHook = std::function<asio::awaitable<void>(records::AgentEvent event)>;
using FailQueuedHook = std::function<asio::awaitable<void>()>;
using AgentExitHook = std::function<asio::awaitable<void>(std::string reason)>;

FinishTurnHook finish_turn_hook(std::shared_ptr<AgentContext> context, events::EventSink& sink);
// Behind the events still waiting to be handled.
FailQueuedHook fail_queued_hook(std::shared_ptr<AgentContext> context, events::EventSink& sink);
AgentExitHook agent_exit_hook(std::shared_ptr<AgentContext> context, events::EventSink& sink);

// Sets those of the three that the loop's hooks have.
template <class Hooks>
void set_loop_hooks(Hooks& hooks, const std::shared_ptr<AgentContext>& context,
                    events::EventSink& sink) {
  hooks.finish_turn = finish_turn_hook(context, sink);
  if constexpr (requires { hooks.fail_queued; })
    hooks.fail_queued = fail_queued_hook(context, sink);
  hooks.agent_exit = agent_exit_hook(context, sink);
}

}  // namespace nolm::engine
