/*
 * Binds one agent's context and the event sink into callbacks that an output loop can await
 * without knowing either.
 */
#include "engine/loop_hooks.h"

#include "engine/agent_exit.h"

namespace nolm::engine {

FinishTurnHook finish_turn_hook(std::shared_ptr<AgentContext> context, events::EventSink& sink) {
  // Held as a bare pointer, so the sink must outlive the hook; the context is shared and lives as
  // long as the hook.
  events::EventSink* events = &sink;
  return [context, events](records::AgentEvent event) -> asio::awaitable<void> {
    co_await handle_agent_event(std::move(event), *context, *events, true);
  };
}

FailQueuedHook fail_queued_hook(std::shared_ptr<AgentContext> context, events::EventSink& sink) {
  events::EventSink* events = &sink;
  // The coroutine reads its captures from the closure, so the hook must not be destroyed before
  // the awaited call ends.
  return [context, events]() -> asio::awaitable<void> {
    co_await fail_queued_messages(context->harness, context->session_id, context->queue,
                                  context->next_seq, *events);
  };
}

AgentExitHook agent_exit_hook(std::shared_ptr<AgentContext> context, events::EventSink& sink) {
  events::EventSink* events = &sink;
  return [context, events](std::string reason) -> asio::awaitable<void> {
    co_await handle_agent_exit(context->harness, context->session_id, context->next_seq,
                               context->turn, context->queue, std::move(reason), *events);
  };
}

}  // namespace nolm::engine
