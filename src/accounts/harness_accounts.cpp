/*
 * Builds the account cards: agent_accounts starts one harness_accounts per harness and puts the
 * results back in the fixed order. A card is filled with its fixed parts first, then with the
 * accounts, which come from OpenCode's integration list for newer versions and from
 * agent_account_status otherwise. The integration list is turned into accounts, provider choices
 * and sign-in options by plain functions that run no program. Failures end up as text in the card,
 * so one harness can't spoil the others.
 */
#include "accounts/harness_accounts.h"

#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "harness/join.h"

namespace nolm::harness {

namespace {

// The texts are lower-case fragments, not full sentences.
std::optional<std::string> login_hint(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::Pi:
      return "then type /login and pick the provider";
    case HarnessKind::Kind::Fx:
    case HarnessKind::Kind::OpenCode:
      return "and pick the provider it asks for";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<ProviderChoice> fixed_providers(const HarnessKind& harness) {
  std::vector<ProviderChoice> out;
  if (harness.kind() == HarnessKind::Kind::Pi) {
    for (const auto& row : pi_providers()) {
      // Leaves out rows that pi_options would answer with an empty list, such as amazon-bedrock.
      if (row.login || row.api_key) out.push_back({std::string(row.id), std::string(row.name)});
    }
  } else if (harness.kind() == HarnessKind::Kind::Fx) {
    for (const auto& row : fx_providers())
      out.push_back({std::string(row.id), std::string(row.name)});
  }
  return out;
}

// Fails in three ways with separate messages: the program didn't run, it exited with an error, or
// its output wasn't the expected JSON.
asio::awaitable<Result<std::vector<Integration>>> list_opencode_integrations(std::string cwd) {
  std::vector<std::string> args = {"api", "GET", "/api/integration"};
  auto output_or =
      co_await run_agent_cli(HarnessKind::Kind::OpenCode, std::move(args), std::move(cwd));
  auto output = CO_TRY(std::move(output_or));
  if (!output.success) {
    co_return std::unexpected(
        with_cause("OpenCode couldn't list its providers",
                   !output.stderr_text.empty() ? output.stderr_text : output.stdout_text));
  }
  auto body = json::from_str<IntegrationsBody>(output.stdout_text);
  if (!body) {
    co_return std::unexpected(
        with_cause("couldn't read OpenCode's providers", body.error().to_string()));
  }
  co_return std::move(body->data);
}

// Both the integration id and the method id end up in command text, so each must pass
// is_provider_name. A bad integration id gives no options at all, a bad method id only drops that
// method.
std::vector<SignInOption> opencode_sign_in_options(const Integration& integration) {
  std::vector<SignInOption> options;
  if (!is_provider_name(integration.id)) return options;
  for (const auto& method : integration.methods) {
    bool required = false;
    for (const auto& entry : method.form) {
      // The order of the tests matters: reading a missing key of a constant JSON object isn't
      // allowed. Only a JSON true counts, not 1 or "true".
      if (entry.is_object() && entry.contains("required") && entry["required"] == true)
        required = true;
    }
    const std::string rest_hint = "OpenCode asks for the rest in the terminal.";
    if (method.type == "key") {
      SignInOption option{"key", method.label.value_or("API key"), true, std::nullopt,
                          std::nullopt};
      // A required form entry can't be filled in by a key alone, so the option turns into a
      // terminal one. For "acme" it becomes needs_key false with the command "opencode auth login
      // acme".
      if (required) {
        option.command = "opencode auth login " + integration.id;
        option.hint = rest_hint;
        option.needs_key = false;
      }
      options.push_back(std::move(option));
      continue;
    }
    if (method.type == "oauth" || method.type == "external") {
      // These types need an id, as it is both the option's id and the value of "--method". Types
      // other than the three named here give no option.
      if (!method.id || !is_provider_name(*method.id)) continue;
      SignInOption option{*method.id, method.label.value_or("Sign in"), false,
                          "opencode auth login " + integration.id + " --method " + *method.id,
                          std::nullopt};
      if (required) option.hint = rest_hint;
      options.push_back(std::move(option));
    }
  }
  return options;
}

// An integration without connections is no account. The first connection decides state, detail and
// type, but any stored credential makes sign-out possible: an environment connection followed by a
// credential gives "Environment" with can_sign_out true.
std::vector<AgentAccount> opencode_accounts(const std::vector<Integration>& integrations) {
  std::vector<AgentAccount> accounts;
  for (const auto& integration : integrations) {
    if (integration.connections.empty()) continue;
    const Connection& first = integration.connections.front();
    AgentAccount account;
    account.label = integration.name.empty() ? integration.id : integration.name;
    account.provider = integration.id;
    // Only "needs_auth" means signed out; a missing status or another value counts as signed in.
    bool needs_auth = first.status && first.status->status == "needs_auth";
    account.state = needs_auth ? AccountState::LoggedOut : AccountState::LoggedIn;
    if (needs_auth) account.detail = first.status->message;
    if (first.type != "credential") {
      account.auth_type = "Environment";
    } else if (first.method == "key") {
      account.auth_type = "API key";
    } else if (first.method == "oauth") {
      account.auth_type = "OAuth";
    } else {
      account.auth_type = "Credential";
    }
    for (const auto& c : integration.connections) account.can_sign_out |= c.type == "credential";
    account.can_change_method = opencode_sign_in_options(integration).size() > 1;
    accounts.push_back(std::move(account));
  }
  // Keeps the list from being empty: one signed-out entry without a provider stands for OpenCode
  // as a whole.
  if (accounts.empty()) {
    AgentAccount none;
    none.label = "OpenCode";
    none.state = AccountState::LoggedOut;
    accounts.push_back(std::move(none));
  }
  return accounts;
}

// Connections play no part here, so providers not yet signed in to are offered as well.
std::vector<ProviderChoice> opencode_providers(const std::vector<Integration>& integrations) {
  std::vector<ProviderChoice> out;
  for (const auto& integration : integrations) {
    if (!is_provider_name(integration.id) || opencode_sign_in_options(integration).empty())
      continue;
    out.push_back({integration.id, integration.name.empty() ? integration.id : integration.name});
  }
  return out;
}

// The parts that need no program are set before the first wait, so a harness that isn't installed
// still shows its label, hint and providers.
asio::awaitable<HarnessAccounts> harness_accounts(HarnessKind harness, std::string cwd) {
  HarnessAccounts card;
  card.harness = harness;
  card.label = harness_label(harness);
  card.login_hint = login_hint(harness);
  card.provider_freeform = harness.kind() == HarnessKind::Kind::Pi;
  card.providers = fixed_providers(harness);
  card.installed = co_await harness_installed(harness);
  if (!card.installed) co_return card;
  // This branch always returns, so `cwd` is moved from only once. After a failure `providers`
  // keeps the fixed list, which is empty for OpenCode.
  if (harness.kind() == HarnessKind::Kind::OpenCode && co_await opencode_v2_or_newer()) {
    auto integrations = co_await list_opencode_integrations(std::move(cwd));
    if (!integrations) {
      card.error = integrations.error();
      co_return card;
    }
    card.accounts = opencode_accounts(*integrations);
    card.providers = opencode_providers(*integrations);
    co_return card;
  }
  auto accounts = co_await agent_account_status(harness, std::move(cwd));
  if (!accounts) {
    card.error = accounts.error();
  } else {
    card.accounts = std::move(*accounts);
  }
  co_return card;
}

// Each coroutine gets its own copy of `cwd`. Results are matched to harnesses by position, so the
// cards must be started in kAgentOrder.
asio::awaitable<std::vector<HarnessAccounts>> agent_accounts(std::string cwd) {
  std::vector<asio::awaitable<HarnessAccounts>> cards;
  for (auto kind : kAgentOrder) cards.push_back(harness_accounts(kind, cwd));
  auto results = co_await join_all(std::move(cards));
  std::vector<HarnessAccounts> out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      out.push_back(std::move(*results[i]));
      continue;
    }
    // Ordinary failures are already inside a card; this stands in for a check that gave no card,
    // so the harness keeps its place.
    HarnessAccounts failed;
    failed.harness = kAgentOrder[i];
    failed.label = harness_label(failed.harness);
    failed.error = "the account check stopped unexpectedly";
    out.push_back(std::move(failed));
  }
  co_return out;
}

}  // namespace nolm::harness
