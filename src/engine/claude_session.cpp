#include "engine/claude_session.h"

#include "bots/reactions.h"
#include "engine/agent_events.h"
#include "engine/agent_exit.h"
#include "engine/loop_hooks.h"
#include "harness/claude_code/process.h"

namespace nolm::engine {

asio::awaitable<void> read_claude_session_output(
    AgentContext agent, runtime::PipeReader output, AgentWriter writer, events::EventSink& sink,
    std::shared_ptr<claude_code::PendingPermissions> pending_permissions,
    std::shared_ptr<std::atomic<bool>> reader_done) {
  auto context = std::make_shared<AgentContext>(std::move(agent));
  claude_code::ClaudeOutput out;
  out.session_id = context->session_id;
  out.folder = context->folder;
  // handle_agent_event numbers every event under the session's event order,
  // so the mapping's own numbers are placeholders and must not use up the
  // session's counter.
  out.seq = std::make_shared<std::atomic<uint64_t>>(0);
  out.pending_permissions = std::move(pending_permissions);
  out.hooks.send = [writer](std::string line) -> asio::awaitable<Result<>> {
    co_return co_await send_line_to_agent(writer, std::move(line));
  };
  set_loop_hooks(out.hooks, context, sink);
  // A turn the engine sent (not one the agent began on its own, which
  // also sets `running`).
  out.hooks.turn_sent = [context]() -> asio::awaitable<bool> {
    auto guard = co_await context->turn->lock.lock();
    co_return context->turn->state.begun_locally;
  };
  out.hooks.react = [context](std::string emoji) -> asio::awaitable<Result<records::Reaction>> {
    co_return co_await bots::react_from_agent(context->session_id, context->folder,
                                              std::move(emoji));
  };
  co_await claude_code::read_claude_output(std::move(out), std::move(output));
  if (reader_done) reader_done->store(true);
  // An agent that ended on its own leaves no zombie.
  co_await reap_ended_agent(context->session_id, context->turn);
}

}  // namespace nolm::engine
