/*
 * Describes the JSON arguments that the bodies in agent_bodies.cpp read. Each struct is a plain
 * value whose keys are set by the NOLM_JSON_RECORD beneath it. dispatch/args.h defines the same
 * names in this namespace, so a source file includes one of the two headers, and the definitions
 * must stay the same in both.
 */
#pragma once
// The argument records of the agent, model and agent-account commands.

#include <optional>
#include <string>

#include "json/codec.h"
#include "records/harness_kind.h"

namespace nolm::dispatch {

struct HarnessArgs {
  records::HarnessKind harness;
  friend bool operator==(const HarnessArgs&, const HarnessArgs&) = default;
};
NOLM_JSON_RECORD(HarnessArgs, "Args", field("harness", &HarnessArgs::harness))

struct HarnessProviderArgs {
  records::HarnessKind harness;
  // None differs from an empty string; agent_auth_options_body and sign_out_agent_body hand it on
  // as it came.
  std::optional<std::string> provider;
  friend bool operator==(const HarnessProviderArgs&, const HarnessProviderArgs&) = default;
};
NOLM_JSON_RECORD(HarnessProviderArgs, "Args", field("harness", &HarnessProviderArgs::harness),
                 field("provider", &HarnessProviderArgs::provider))

struct AddAgentAccountArgs {
  records::HarnessKind harness;
  std::optional<std::string> provider;
  std::string auth;
  // Optional, so a way of signing in that needs no key can leave it as none.
  std::optional<std::string> key;
  friend bool operator==(const AddAgentAccountArgs&, const AddAgentAccountArgs&) = default;
};
NOLM_JSON_RECORD(AddAgentAccountArgs, "Args", field("harness", &AddAgentAccountArgs::harness),
                 field("provider", &AddAgentAccountArgs::provider),
                 field("auth", &AddAgentAccountArgs::auth), field("key", &AddAgentAccountArgs::key))

struct FxSubagentEventsArgs {
  std::string session_id;
  std::string agent;
  friend bool operator==(const FxSubagentEventsArgs&, const FxSubagentEventsArgs&) = default;
};
// The key is sessionId although the member is session_id; renaming the member leaves the JSON
// unchanged.
NOLM_JSON_RECORD(FxSubagentEventsArgs, "Args",
                 field("sessionId", &FxSubagentEventsArgs::session_id),
                 field("agent", &FxSubagentEventsArgs::agent))

struct ListModelsArgs {
  // None makes list_models_body answer for Claude Code.
  std::optional<records::HarnessKind> harness;
  friend bool operator==(const ListModelsArgs&, const ListModelsArgs&) = default;
};
NOLM_JSON_RECORD(ListModelsArgs, "Args", field("harness", &ListModelsArgs::harness))

struct ListSlashCommandsArgs {
  std::string cwd;
  records::HarnessKind harness;
  friend bool operator==(const ListSlashCommandsArgs&, const ListSlashCommandsArgs&) = default;
};
// The folder comes first and the harness second, which fixes their places in the array form.
NOLM_JSON_RECORD(ListSlashCommandsArgs, "Args", field("cwd", &ListSlashCommandsArgs::cwd),
                 field("harness", &ListSlashCommandsArgs::harness))

struct SetFxProviderArgs {
  std::string provider;
  friend bool operator==(const SetFxProviderArgs&, const SetFxProviderArgs&) = default;
};
NOLM_JSON_RECORD(SetFxProviderArgs, "Args", field("provider", &SetFxProviderArgs::provider))

}  // namespace nolm::dispatch
