/*
 * Carries out the commands on coding agents: installing and updating them, their accounts, their
 * models and their slash commands. Most bodies move their arguments into one harness function and
 * return its answer. Model and slash command listings instead switch on the harness kind, since
 * each agent is asked in its own way, and refreshing the models has to reach each agent's cache.
 * The bodies are private to this file, and agent_rows pairs them with their command names.
 */
#include "dispatch/agent_bodies.h"

#include <filesystem>

#include "accounts/harness_accounts.h"
#include "accounts/sign_in.h"
#include "dispatch/agent_args.h"
#include "dispatch/common_args.h"
#include "dispatch/rows.h"
#include "dispatch/stand_ins.h"
#include "events/event_sink.h"
#include "harness/agent_availability.h"
#include "harness/agent_updates.h"
#include "harness/claude_code/command_cache.h"
#include "harness/claude_code/models.h"
#include "harness/codex/commands.h"
#include "harness/codex/models.h"
#include "harness/fx/controls.h"
#include "harness/fx/models.h"
#include "harness/fx/subagents.h"
#include "harness/grok/models.h"
#include "harness/grok/notifications.h"
#include "harness/harness.h"
#include "harness/harness_names.h"
#include "harness/opencode/commands.h"
#include "harness/opencode/models.h"
#include "harness/pi/process.h"
#include "harness/pi_models.h"
#include "runtime/blocking.h"

namespace nolm::dispatch {

namespace {

using records::HarnessKind;
using Kind = HarnessKind::Kind;
using harness::ModelOption;

asio::awaitable<std::vector<harness::AgentAvailability>> agent_availability_body(EmptyArgs) {
  co_return co_await harness::agent_availability();
}
asio::awaitable<Result<>> install_agent_body(HarnessArgs a) {
  // The argument record lives in this coroutine's frame until the awaited call ends, so moving the
  // harness out of it is sound.
  co_return co_await harness::install_agent(std::move(a.harness));
}
// None when the agent is current: its versions read equal after the update.
asio::awaitable<Result<std::optional<harness::AgentUpdate>>> update_agent_body(HarnessArgs a) {
  co_return co_await harness::update_agent(std::move(a.harness));
}
asio::awaitable<bool> recheck_agent_body(HarnessArgs a) {
  co_return co_await harness::recheck_agent(std::move(a.harness));
}
asio::awaitable<std::vector<harness::AgentUpdateCheck>> check_agent_updates_body(EmptyArgs) {
  co_return co_await harness::check_agent_updates();
}
asio::awaitable<std::vector<harness::SignInOption>> agent_auth_options_body(HarnessProviderArgs a) {
  co_return co_await harness::sign_in_options(std::move(a.harness), std::move(a.provider));
}
asio::awaitable<Result<>> add_agent_account_body(AddAgentAccountArgs a) {
  co_return co_await harness::add_agent_account(std::move(a.harness), std::move(a.provider),
                                                std::move(a.auth), std::move(a.key));
}
asio::awaitable<Result<>> sign_out_agent_body(HarnessProviderArgs a) {
  co_return co_await harness::sign_out_agent(std::move(a.harness), std::move(a.provider));
}
asio::awaitable<std::vector<harness::HarnessAccounts>> agent_accounts_body(CwdArgs a) {
  co_return co_await harness::agent_accounts(std::move(a.cwd));
}

asio::awaitable<std::vector<ModelOption>> list_models_body(ListModelsArgs a,
                                                           events::EventSink& sink) {
  // A request that names no harness gets Claude Code's models.
  HarnessKind harness = a.harness.value_or(HarnessKind(Kind::ClaudeCode));
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a new kind is added. list_harness_commands relies on the same.
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      // This listing and fx's are the two that are given the event sink; the others return their
      // models without one.
      co_return co_await claude_code::list_claude_models(sink);
    case Kind::Codex:
      co_return co_await codex::codex_models();
    case Kind::Pi:
      co_return co_await harness::pi_models();
    case Kind::Grok:
      co_return co_await grok::grok_models();
    case Kind::OpenCode:
      co_return co_await opencode::opencode_models();
    case Kind::Fx:
      co_return co_await fx::list_fx_models_now(sink);
    case Kind::Unknown:
      // Leaves the switch for the built-in list below, so an unknown harness gets an answer here
      // too and not an error.
      break;
  }
  co_return harness::builtin_models(harness);
}

// The other agents' cached model lists go, and Claude Code's probe runs again.
void clear_model_probes() {
  // pi and fx are missing on purpose: refresh_models_body deals with those two before it calls
  // this.
  grok::forget_grok_models();
  harness::opencode_models_cache().clear_models_cache();
  codex::clear_codex_models_cache();
  claude_code::restart_claude_models_fetch();
}

// Every cache is emptied and fx asked again, so the next listing asks each
// agent anew; Claude Code is asked again by its next listing and keeps its
// old rows until the new ones arrive.
asio::awaitable<void> refresh_models_body(EmptyArgs) {
  // The steps run in this order: pi's models are forgotten at once, then fx is awaited, and only
  // after that are the remaining caches cleared. While fx is being asked, a listing of Grok,
  // OpenCode or Codex can still be served from its cache. Should the awaited call throw,
  // clear_model_probes is not reached.
  harness::forget_pi_models();
  co_await fx::refresh_fx_models();
  clear_model_probes();
}

// A listing whose agent could not be asked fails with its own words alone:
// the cause stays out of the answer.
Result<std::vector<claude_code::SlashCommand>> outermost(
    claude_code::ListingResult<std::vector<claude_code::SlashCommand>> listed) {
  // The test for failure has to come first, since error() may be read only when there is no value.
  // A failure of another kind falls through and is converted whole by the return below.
  if (!listed && listed.error().kind == claude_code::ListingFailureKind::unasked)
    return std::unexpected(std::move(listed.error().own));
  return listed;
}

// One harness's commands for one folder, each learnt its own way: a probe
// of Claude Code, Codex, pi or OpenCode, fx's skill folders, and what a
// running Grok session published.
asio::awaitable<Result<std::vector<claude_code::SlashCommand>>> list_harness_commands(
    ListSlashCommandsArgs a) {
  switch (a.harness.kind()) {
    case Kind::ClaudeCode:
      // Claude Code and OpenCode return a ListingResult, whose error has a kind and words of its
      // own; outermost turns it into the plain Result of this function.
      co_return outermost(co_await claude_code::cached_claude_commands(std::move(a.cwd)));
    case Kind::Codex:
      co_return co_await codex::codex_commands(std::move(a.cwd));
    case Kind::Pi:
      co_return co_await pi::pi_commands(std::move(a.cwd));
    case Kind::Fx:
      co_return co_await fx::list_fx_commands(std::move(a.cwd));
    case Kind::Grok:
      // The one case that doesn't suspend: it reads what is already known, so the folder is passed
      // and not moved.
      co_return grok::grok_commands(a.cwd);
    case Kind::OpenCode:
      co_return outermost(co_await opencode::list_opencode_commands(std::move(a.cwd)));
    case Kind::Unknown:
      break;
  }
  // An unknown harness yields an empty list as a success, so the caller sees no commands instead
  // of an error.
  co_return std::vector<claude_code::SlashCommand>{};
}

asio::awaitable<Result<>> set_fx_provider_body(SetFxProviderArgs a) {
  co_return co_await fx::set_fx_provider(std::move(a.provider));
}
asio::awaitable<Result<std::vector<records::AgentEvent>>> fx_subagent_events_body(
    FxSubagentEventsArgs a) {
  co_return co_await fx::fx_subagent_events(std::move(a.session_id), std::move(a.agent));
}

}  // namespace

std::span<const Row> agent_rows() {
  // Static, so the span returned below stays valid after the call. The text on the left is the
  // command's name; list_slash_commands is served by list_harness_commands, the one body here
  // whose name doesn't follow its command's.
  static const Row rows[] = {
      {"agent_availability", agent_availability_body},
      {"install_agent", install_agent_body},
      {"update_agent", update_agent_body},
      {"recheck_agent", recheck_agent_body},
      {"check_agent_updates", check_agent_updates_body},
      {"agent_auth_options", agent_auth_options_body},
      {"add_agent_account", add_agent_account_body},
      {"sign_out_agent", sign_out_agent_body},
      {"agent_accounts", agent_accounts_body},
      {"list_models", list_models_body},
      {"refresh_models", refresh_models_body},
      {"list_slash_commands", list_harness_commands},
      {"set_fx_provider", set_fx_provider_body},
      {"fx_subagent_events", fx_subagent_events_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
