#include "engine/interrupt.h"

#include "engine/opencode_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/agent_events.h"
#include "engine/codex_session.h"
#include "engine/grok_session.h"
#include "engine/pi_session.h"
#include "engine/recording.h"
#include "engine/turn_memory.h"
#include "harness/claude_code/control.h"
#include "harness/fx/controls.h"
#include "runtime/runtime.h"
#include "store/session_queries.h"

namespace nolm::engine {

namespace {

// How long the slot is waited for before its agent counts as deaf.
constexpr std::chrono::seconds kSlotPatience{2};

asio::awaitable<Result<>> cancel_prompt(const PromptLink& link) {
  nlohmann::json cancel = {{"jsonrpc", "2.0"},
                           {"method", "session/cancel"},
                           {"params", {{"sessionId", link.agent_session_id}}}};
  co_return co_await send_to_agent(link.writer, cancel);
}

// pi cannot be made to drop what was steered into a stopped run, and would
// send it after the user's next message: its process ends (the next message
// starts it again on the same session file, without them) and each message
// is shown as not sent.
asio::awaitable<void> drop_held_pi_messages(const std::string& session_id, LiveSession slot,
                                            uint64_t registration, uint64_t held,
                                            events::EventSink& sink) {
  auto guard = co_await lock_slot_or_kill(*slot);
  // The same pi, not one started since.
  auto desk = pi::find_pi_desk(session_id);
  if (!slot->agent || !std::holds_alternative<PiLink>(slot->agent->link) || !desk ||
      desk->registration != registration) {
    co_return;
  }
  for (uint64_t i = 0; i < held; ++i) {
    co_await report_unsent_message(slot->agent->harness, session_id,
                                   "the turn was stopped before pi took it up",
                                   slot->agent->next_seq, sink);
  }
  if (auto agent = take_slot_agent(*slot)) (void)co_await retire_agent(std::move(*agent), false);
}

}  // namespace

asio::awaitable<Result<>> interrupt_session(std::string session_id, events::EventSink& sink,
                                            std::chrono::milliseconds watchdog_delay) {
  LiveSession slot = co_await live_slot(session_id);
  // A running pi is interrupted through its desk, by its commands, without
  // the slot: its answer to "abort" comes after the run's end, which the
  // slot's agent handling records.
  if (auto desk = pi::find_pi_desk(session_id)) {
    auto held_or = co_await interrupt_pi(*desk);
    auto held = CO_TRY(std::move(held_or));
    if (held > 0) co_await drop_held_pi_messages(session_id, slot, desk->registration, held, sink);
    co_return Result<>{};
  }
  bool killed = false;
  auto guard = co_await lock_slot_or_kill(*slot, kSlotPatience, &killed);
  if (killed) co_return Result<>{};
  auto running = CO_TRY(require_running_session(slot->agent, session_id));
  RunningAgent& agent = *running;

  switch (agent.link.index()) {
    case 0: {  // claude_code
      auto writer = CO_TRY(require_harness_control(agent.link));
      std::string line = claude_code::control_envelope(claude_code::control::Interrupt{}).line;
      auto sent = co_await write_or_kill(*slot, writer, std::move(line));
      if (!sent) co_return sent;
      uint64_t changes = 0;
      {
        auto turn_guard = co_await agent.turn->lock.lock();
        changes = agent.turn->state.turn_changes;
      }
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor,
                     abort_watchdog(session_id, slot, agent.turn, changes, sink,  // trivial-capture
                                    watchdog_delay),
                     asio::detached);
      co_return Result<>{};
    }
    case 1: {  // codex, the slot held until it answered or 30 s passed
      const auto& codex = std::get<CodexLink>(agent.link);
      if (!codex.agent) co_return Result<>{};  // without its client: no turn to name
      co_return co_await interrupt_codex(codex.agent);
    }
    case 2:  // pi
      co_return std::unexpected(std::string("that pi session is no longer running"));
    case 3:  // fx
    {
      const auto& fx = std::get<FxLink>(agent.link);
      if (!fx.session)
        co_return std::unexpected(std::string("this control is not wired for this harness"));
      co_return fx::fx_cancel(*fx.session);
    }
    case 5: {  // opencode
      const auto& opencode = std::get<OpenCodeLink>(agent.link);
      if (opencode.agent) co_return co_await interrupt_opencode(opencode);
      co_return co_await cancel_prompt(opencode.prompt);
    }
    case 4:  // grok
      co_return interrupt_grok(std::get<GrokLink>(agent.link));
    default:
      co_return std::unexpected(std::string("this control is not wired for this harness"));
  }
}

asio::awaitable<void> abort_watchdog(std::string session_id, LiveSession slot, TurnCell turn,
                                     uint64_t turn_changes, events::EventSink& sink,
                                     std::chrono::milliseconds delay) {
  co_await runtime::sleep_for(delay);
  auto guard = co_await lock_slot_or_kill(*slot);
  // The same agent, not one started since.
  if (!slot->agent || slot->agent->turn != turn) co_return;
  auto entry = co_await store::find_session(session_id);
  if (!entry || !*entry) co_return;
  const RunningAgent& agent = *slot->agent;

  records::AgentEventPayload payload = exited_turn_payload("aborted", std::nullopt);
  std::optional<SessionStatus> changed;
  {
    auto turn_guard = co_await turn->lock.lock();
    auto& state = turn->state;
    if (!state.running || state.end_claimed || state.turn_changes != turn_changes) co_return;
    const SessionStatus before = state.status;
    state.open_tool_calls = 0;
    (void)apply_turn_event(state, payload);
    ++state.ends_owed;
    if (state.status != before) changed = state.status;
  }
  if (changed) co_await emit_session_status(session_id, *changed, sink);
  // Numbered by the event handling, under the session's event order.
  auto event = records::new_agent_event(session_id, agent.harness, 0, std::nullopt, std::nullopt,
                                        std::move(payload));
  AgentContext context = agent_context(agent, (*entry)->cwd);
  co_await handle_agent_event(std::move(event), context, sink, false);
}

}  // namespace nolm::engine
