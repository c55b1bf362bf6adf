/*
 * Changes the settings of an agent that is already running. apply_session_switch compares the
 * asked settings with those held in RunningAgent and calls a switch function where they differ,
 * for effort, permission mode and fast mode only if in_place_switches allows it. The switch
 * functions choose the way by the agent's kind or link and store the new value in RunningAgent
 * once the switch has succeeded, so later steps and recordings read what is in force. The model
 * must go first, because later steps pass agent.model on or compare with values its switch may
 * have changed.
 */
#include "engine/session_switch.h"

#include "engine/opencode_session.h"

#include <functional>

#include "engine/effort_name.h"
#include "engine/grok_session.h"
#include "engine/harness_models.h"
#include "engine/launch_lines.h"
#include "engine/pi_session.h"
#include "engine/recording.h"
#include "engine/turn_settings.h"
#include "harness/claude_code/control.h"
#include "harness/fx/controls.h"

namespace nolm::engine {

namespace {

using Kind = HarnessKind::Kind;
using records::ApprovalPolicy;
using records::Effort;

// The switches of pi, fx, Grok and OpenCode go through their harnesses'
// clients; until a harness brings its own, a switch on it fails.
fx::FxSession* fx_of(const RunningAgent& agent) {
  // Null both when the link is not fx's and when it holds no session yet; the callers answer
  // either with not_wired.
  const auto* fx = std::get_if<FxLink>(&agent.link);
  return fx ? fx->session.get() : nullptr;
}

std::string not_wired(const RunningAgent& agent) {
  return "this build cannot switch settings of a running " + std::string(agent.harness.id()) +
         " agent yet";
}

asio::awaitable<Result<>> send_control(const RunningAgent& agent,
                                       claude_code::OutgoingControlRequest request) {
  auto writer = CO_TRY(require_harness_control(agent.link));
  co_return co_await send_to_agent(writer, claude_code::control_envelope(request));
}

// The cell stays owned by the agent's link, so the pointer must not be kept beyond it.
Result<CodexSettingsCell*> codex_settings(const RunningAgent& agent) {
  const auto* codex = std::get_if<CodexLink>(&agent.link);
  if (!codex || !codex->settings) return std::unexpected(not_wired(agent));
  return codex->settings.get();
}

// Claude Code takes a control request, Codex a change of its next turn's
// settings; the switches of the others come with their harnesses.
using CodexChange = std::function<void(CodexSettingsCell&)>;
// Callers build both forms of a change and only the one for the agent's harness is used. A Codex
// change is made before this returns and waits for no answer from the agent; a harness other than
// these two fails with not_wired.
asio::awaitable<Result<>> claude_or_codex(const RunningAgent& agent,
                                          claude_code::OutgoingControlRequest body,
                                          CodexChange codex_change) {
  switch (agent.harness.kind()) {
    case Kind::ClaudeCode:
      co_return co_await send_control(agent, std::move(body));
    case Kind::Codex: {
      auto cell = CO_TRY(codex_settings(agent));
      codex_change(*cell);
      co_return Result<>{};
    }
    default:
      co_return std::unexpected(not_wired(agent));
  }
}

// The harness is given the record's arg, while agent.model takes its id, the value
// apply_session_switch compares the asked model with.
asio::awaitable<Result<>> switch_model(RunningAgent& agent, const harness::ModelOption& record,
                                       events::EventSink& sink) {
  if (agent.harness.kind() == Kind::Fx) {
    auto* fx = fx_of(agent);
    if (!fx) co_return std::unexpected(not_wired(agent));
    std::optional<std::string> provider;
    if (!record.provider.empty()) provider = record.provider;
    auto switched = co_await fx::fx_set_model(*fx, record.arg, provider, sink);
    // A model of fx's may bring its own fast setting: the fast step below
    // compares with what fx runs now, not with what was asked before.
    agent.fast = fx::fx_fast(*fx);
    if (switched) {
      // After a failed switch the name fx itself reports is kept, so that the settings recorded
      // next tell the model in use; an empty name leaves agent.model as it was.
      agent.model = record.id;
    } else if (std::string running = fx::fx_model(*fx); !running.empty()) {
      agent.model = std::move(running);
    }
    co_return switched;
  }
  // An OpenCode link without its agent falls through to claude_or_codex, which fails with
  // not_wired.
  if (const auto* opencode = std::get_if<OpenCodeLink>(&agent.link); opencode && opencode->agent) {
    auto switched = co_await opencode_set_model(agent, record.arg);
    if (switched) agent.model = record.id;
    co_return switched;
  }
  if (const auto* pi = std::get_if<PiLink>(&agent.link)) {
    auto switched = co_await switch_pi_model(*pi, record);
    if (switched) agent.model = record.id;
    co_return switched;
  }
  if (const auto* grok = std::get_if<GrokLink>(&agent.link)) {
    auto switched = co_await switch_grok_model(*grok, record, agent.fast);
    if (switched) agent.model = record.id;
    co_return switched;
  }
  claude_code::OutgoingControlRequest body = claude_code::control::SetModel{.model = record.arg};
  // Capturing the record by reference holds because the change is run, if at all, before the
  // co_await below ends, and the caller keeps the record that long.
  CodexChange change = [&record](CodexSettingsCell& cell) { set_turn_model(cell, record); };
  auto switched = co_await claude_or_codex(agent, std::move(body), std::move(change));
  if (switched) agent.model = record.id;
  co_return switched;
}

// No effort asked means different things here: Codex and a connected OpenCode are passed the empty
// value, while Grok, Pi and fx are sent nothing and only agent.effort is cleared. On failure
// agent.effort keeps its old value, which apply_session_switch then records.
asio::awaitable<Result<>> switch_effort(RunningAgent& agent, std::optional<Effort> effort,
                                        events::EventSink& sink) {
  switch (agent.harness.kind()) {
    case Kind::Codex: {
      auto cell = CO_TRY(codex_settings(agent));
      set_turn_effort(*cell, effort);
      break;
    }
    case Kind::Grok: {
      if (!effort) break;
      const auto* grok = std::get_if<GrokLink>(&agent.link);
      if (!grok) co_return std::unexpected(not_wired(agent));
      // agent.model already names the new model when the same call has switched it, since the
      // model step runs earlier.
      auto switched = co_await switch_grok_effort(*grok, agent.model, *effort);
      if (!switched) co_return switched;
      break;
    }
    case Kind::Pi: {
      if (!effort) break;
      const auto* pi = std::get_if<PiLink>(&agent.link);
      if (!pi) co_return std::unexpected(not_wired(agent));
      auto switched = co_await switch_pi_effort(*pi, *effort);
      if (!switched) co_return switched;
      break;
    }
    case Kind::OpenCode: {
      const auto* opencode = std::get_if<OpenCodeLink>(&agent.link);
      if (!opencode || !opencode->agent) {
        if (!effort) break;
        co_return std::unexpected(not_wired(agent));
      }
      auto switched = co_await opencode_set_effort(agent, effort);
      if (!switched) co_return switched;
      break;
    }
    case Kind::Fx: {
      if (!effort) break;
      auto* fx = fx_of(agent);
      if (!fx) co_return std::unexpected(not_wired(agent));
      auto options_or = co_await fx::fx_set_effort(*fx, *effort);
      auto options = CO_TRY(std::move(options_or));
      // fx answers an effort change with its config options, which are applied to the session
      // before the effort counts as switched.
      fx::apply_config_options(*fx, options, effort, sink);
      break;
    }
    default:
      // Returns before the assignment below, so agent.effort does not claim a change that was
      // never sent.
      co_return Result<>{};
  }
  agent.effort = effort;
  co_return Result<>{};
}

asio::awaitable<Result<>> switch_permission_mode(RunningAgent& agent, ApprovalPolicy mode) {
  if (agent.harness.kind() == Kind::Fx) {
    auto* fx = fx_of(agent);
    if (!fx) co_return std::unexpected(not_wired(agent));
    auto switched = co_await fx::fx_set_mode(*fx, mode);
    if (switched) agent.permission_mode = mode;
    co_return switched;
  }
  claude_code::OutgoingControlRequest body = claude_code::control::SetPermissionMode{
      .mode = std::string(json::Codec<ApprovalPolicy>::to_name(mode))};
  CodexChange change = [mode](CodexSettingsCell& cell) { set_turn_permission_mode(cell, mode); };
  auto switched = co_await claude_or_codex(agent, std::move(body), std::move(change));
  if (switched) agent.permission_mode = mode;
  co_return switched;
}

asio::awaitable<Result<>> switch_fast(RunningAgent& agent, bool fast) {
  if (agent.harness.kind() == Kind::Fx) {
    auto* fx = fx_of(agent);
    if (!fx) co_return std::unexpected(not_wired(agent));
    auto switched = co_await fx::fx_set_fast(*fx, fast);
    // Read back from fx even after a failure, so agent.fast is what fx reports and not what was
    // asked.
    agent.fast = fx::fx_fast(*fx);
    co_return switched;
  }
  if (const auto* grok = std::get_if<GrokLink>(&agent.link)) {
    auto switched = co_await switch_grok_fast(*grok, agent.model, fast);
    if (switched) agent.fast = fast;
    co_return switched;
  }
  claude_code::OutgoingControlRequest body =
      claude_code::control::ApplyFlagSettings{.fast_mode = fast};
  CodexChange change = [fast](CodexSettingsCell& cell) { set_turn_fast(cell, fast); };
  auto switched = co_await claude_or_codex(agent, std::move(body), std::move(change));
  if (switched) agent.fast = fast;
  co_return switched;
}

// Records what the agent holds, not what was asked, so after a failed switch the session's record
// does not claim the setting that was refused.
asio::awaitable<Result<>> record_current(const RunningAgent& agent, const std::string& session_id,
                                         events::EventSink& sink) {
  co_return co_await record_turn_settings(session_id, agent.model, agent.effort,
                                          agent.permission_mode, agent.fast, sink);
}

}  // namespace

// apply_session_switch silently passes over a setting that is false here: a Pi agent asked for
// another permission mode keeps its own, and the call still succeeds. A setting marked true needs
// a working branch in its switch function above, or each change of it fails.
InPlaceSwitches in_place_switches(const HarnessKind& harness) {
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      return {.effort = false, .permission_mode = true, .fast = true};
    case Kind::Codex:
    case Kind::Fx:
      return {.effort = true, .permission_mode = true, .fast = true};
    case Kind::Pi:
    case Kind::OpenCode:
      return {.effort = true, .permission_mode = false, .fast = false};
    case Kind::Grok:
      return {.effort = true, .permission_mode = false, .fast = true};
    case Kind::Unknown:
      break;
  }
  return {};
}

asio::awaitable<Result<>> apply_session_switch(RunningAgent& agent, std::string session_id,
                                               std::string model,
                                               std::optional<harness::ModelOption> model_record,
                                               events::EventSink& sink,
                                               std::optional<records::Effort> effort,
                                               records::ApprovalPolicy permission_mode, bool fast) {
  const bool known = agent.harness.kind() != Kind::Unknown;
  const InPlaceSwitches can = in_place_switches(agent.harness);
  bool model_switched = false;

  if (known && model != agent.model) {
    if (!model_record) {
      // An empty model without a record leaves the running model alone; a named one without a
      // record fails before anything is sent.
      if (!model.empty())
        co_return std::unexpected(std::string("no model to switch the session to"));
    } else {
      auto switched = co_await switch_model(agent, *model_record, sink);
      if (!switched) {
        // A failed model switch ends the call, so no later setting is tried. The error of the
        // recording, if that fails too, is returned in place of the switch's.
        auto recorded = co_await record_current(agent, session_id, sink);
        if (!recorded) co_return recorded;
        co_return switched;
      }
      model_switched = true;
    }
  }

  // fx forgets its effort with a model switch, so it is sent again.
  const bool resend_effort =
      agent.harness.kind() == Kind::Fx && model_switched && effort.has_value();
  // If fx runs at high effort and high is asked again with a new model, the two are equal, yet
  // resend_effort still sends it.
  if (can.effort && (effort != agent.effort || resend_effort)) {
    auto switched = co_await switch_effort(agent, effort, sink);
    if (!switched) {
      co_await post_session_error(agent.harness, session_id, switched.error(), agent.next_seq,
                                  sink);
      // Only the effort is taken from the agent: permission mode and fast mode have not been
      // switched yet, so the asked values are recorded for them.
      auto recorded = co_await record_turn_settings(session_id, model, agent.effort,
                                                    permission_mode, fast, sink);
      if (!recorded) co_return recorded;
    }
  }

  if (can.permission_mode && permission_mode != agent.permission_mode) {
    auto switched = co_await switch_permission_mode(agent, permission_mode);
    // Unlike effort and fast mode, a refused permission mode is returned to the caller, and the
    // fast step is skipped.
    if (!switched) co_return switched;
  }

  if (can.fast && fast != agent.fast) {
    auto switched = co_await switch_fast(agent, fast);
    if (!switched) {
      co_await post_session_error(agent.harness, session_id, switched.error(), agent.next_seq,
                                  sink);
      // This is the last step, so the agent's own values are final and can all be recorded as they
      // stand.
      auto recorded = co_await record_current(agent, session_id, sink);
      if (!recorded) co_return recorded;
    }
  }
  co_return Result<>{};
}

}  // namespace nolm::engine
