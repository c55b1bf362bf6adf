/*
 * Hands a new model and effort to the agent in a session's slot, by a path chosen from its
 * harness. The slot is found, locked and checked for an agent in that order, and its lock stays
 * held through the switch, so the agent cannot be taken or replaced meanwhile. No slot, no agent
 * and a harness without a live path all end in success with nothing done.
 */
#include "engine/live_model.h"

#include "engine/live_sessions.h"
#include "engine/session_switch.h"
#include "harness/fx/session.h"

namespace nolm::engine {

namespace {

using Kind = records::HarnessKind::Kind;

fx::FxSettings fx_settings(const RunningAgent& agent,
                           const std::optional<harness::ModelOption>& record,
                           std::optional<records::Effort> effort) {
  fx::FxSettings settings{.model = std::nullopt,
                          .fast = agent.fast,
                          .permission_mode = agent.permission_mode,
                          .effort = effort};
  // Without a record the model stays unset, while effort, fast mode and permission mode are still
  // passed on.
  if (record) {
    settings.model = fx::FxModelChoice{.id = record->arg, .provider = std::nullopt};
    if (!record->provider.empty()) settings.model->provider = record->provider;
  }
  return settings;
}

}  // namespace

asio::awaitable<Result<>> apply_live_model(std::string session_id, std::string model,
                                           std::optional<harness::ModelOption> record,
                                           std::optional<records::Effort> effort,
                                           events::EventSink& sink) {
  auto slot = co_await live_session(session_id);
  if (!slot) co_return Result<>{};
  // With the default patience, a lock that does not come within two seconds gets the slot's agent
  // killed.
  auto guard = co_await lock_slot_or_kill(**slot);
  auto& agent = (*slot)->agent;
  if (!agent) co_return Result<>{};
  switch (agent->harness.kind()) {
    case Kind::Fx: {
      const auto* fx = std::get_if<FxLink>(&agent->link);
      // Before the harness has set a session there is nothing to store the settings on, and the
      // call still succeeds.
      if (fx && fx->session)
        fx::fx_store_deferred(*fx->session, fx_settings(*agent, record, effort));
      co_return Result<>{};
    }
    case Kind::ClaudeCode:
    case Kind::OpenCode:
      // Permission mode and fast mode as the agent runs them: only model and
      // effort change here.
      co_return co_await apply_session_switch(*agent, std::move(session_id), std::move(model),
                                              std::move(record), sink, effort,
                                              agent->permission_mode, agent->fast);
    default:
      co_return Result<>{};
  }
}

}  // namespace nolm::engine
