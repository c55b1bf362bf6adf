#include "engine/agent_events.h"

#include "base/log.h"
#include "engine/recording.h"
#include "engine/turn_memory.h"

namespace nolm::engine {

AgentContext agent_context(const RunningAgent& agent, std::string folder) {
  return {agent.harness, agent.session_id, std::move(folder),
          agent.turn,    agent.queue,      agent.next_seq};
}

asio::awaitable<void> handle_agent_event(records::AgentEvent event, const AgentContext& agent,
                                         events::EventSink& sink, bool from_loop) {
  const bool main_agent = !event.subagent;
  if (main_agent && is_suppressed_event(agent.session_id, event.payload)) co_return;
  auto recorded = co_await record_numbered(agent.next_seq, event, sink);
  if (!recorded) log_line("[write err] " + recorded.error());
  if (!from_loop) co_return;
  std::optional<SessionStatus> changed;
  {
    auto guard = co_await agent.turn->lock.lock();
    auto& state = agent.turn->state;
    const SessionStatus before = state.status;
    if (main_agent) {
      if (std::holds_alternative<records::ToolCallStarted>(event.payload)) {
        ++state.open_tool_calls;
      } else if (std::holds_alternative<records::ToolCallCompleted>(event.payload)) {
        if (state.open_tool_calls > 0) --state.open_tool_calls;
      } else if (std::holds_alternative<records::TurnCompleted>(event.payload)) {
        state.open_tool_calls = 0;
      }
    }
    (void)apply_turn_event(state, event.payload);
    if (std::holds_alternative<records::TurnCompleted>(event.payload)) {
      // The reset time feeds the automatic continuation, which comes later.
      state.rate_limit_resets_at.reset();
    }
    if (state.status != before) changed = state.status;
  }
  if (changed) co_await emit_session_status(agent.session_id, *changed, sink);
}

}  // namespace nolm::engine
