/*
 * Holds the records of the account page and those that OpenCode's integration list is parsed into.
 * An IntegrationsBody holds integrations, each with the methods it offers for signing in and the
 * connections it already has; the functions below reduce these to the AgentAccount, ProviderChoice
 * and SignInOption values that cards and callers use. The quoted field names are the JSON side of
 * each record and can differ from the member names.
 */
#pragma once
// The account page: one card per harness with its accounts, the providers
// the user may sign in to and a hint for the terminal; OpenCode 2 and later
// is asked for its own integrations instead of its credential file.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_status.h"
#include "accounts/agent_cli.h"

namespace nolm::harness {

// The id is what sign-in commands are built from; the label is for display.
struct ProviderChoice {
  std::string id;
  std::string label;
  friend bool operator==(const ProviderChoice&, const ProviderChoice&) = default;
};
NOLM_JSON_RECORD(ProviderChoice, "ProviderChoice", field("id", &ProviderChoice::id),
                 field("label", &ProviderChoice::label))

struct HarnessAccounts {
  HarnessKind harness;
  std::string label;
  bool installed = false;
  // Empty when the harness isn't installed or the check failed, so read it together with
  // `installed` and `error`.
  std::vector<AgentAccount> accounts;
  std::vector<ProviderChoice> providers;
  // True for pi alone: ids outside `providers` may be entered too, and pi_options accepts them.
  bool provider_freeform = false;
  std::optional<std::string> login_hint;
  // Stays unset for a harness that merely isn't installed.
  std::optional<std::string> error;
};
// Renaming a quoted name changes the JSON that readers of the card see; renaming a member doesn't.
NOLM_JSON_RECORD(HarnessAccounts, "HarnessAccounts", field("harness", &HarnessAccounts::harness),
                 field("label", &HarnessAccounts::label),
                 field("installed", &HarnessAccounts::installed),
                 field("accounts", &HarnessAccounts::accounts),
                 field("providers", &HarnessAccounts::providers),
                 field("providerFreeform", &HarnessAccounts::provider_freeform),
                 field("loginHint", &HarnessAccounts::login_hint),
                 field("error", &HarnessAccounts::error))

// OpenCode's answer to `opencode api GET /api/integration`.
struct ConnectionStatus {
  // Compared with "needs_auth" only; other values have no effect.
  std::string status;
  // Becomes the account's detail when sign-in is needed and is ignored otherwise.
  std::optional<std::string> message;
};
NOLM_JSON_RECORD_DESC(ConnectionStatus,
                      record<ConnectionStatus>("ConnectionStatus",
                                               field("status", &ConnectionStatus::status, kDefault),
                                               field("message", &ConnectionStatus::message))
                          .without_array_form())

struct Connection {
  // "credential" marks a connection that can be signed out; any other type is shown as
  // "Environment".
  std::string type;
  std::string id;
  // Looked at only for a credential: "key" and "oauth" have their own wording, anything else or
  // nothing is shown as "Credential".
  std::optional<std::string> method;
  std::optional<ConnectionStatus> status;
};
NOLM_JSON_RECORD_DESC(Connection, record<Connection>("Connection", field("type", &Connection::type),
                                                     field("id", &Connection::id, kDefault),
                                                     field("method", &Connection::method),
                                                     field("status", &Connection::status))
                                      .without_array_form())

struct IntegrationMethod {
  // "key", "oauth" and "external" lead to sign-in options; other types are passed over.
  std::string type;
  // Needed for "oauth" and "external"; a "key" method does without it.
  std::optional<std::string> id;
  std::optional<std::string> label;
  // Kept as raw JSON because only "required" is read, and entries that aren't objects are
  // tolerated.
  std::vector<nlohmann::json> form;
};
NOLM_JSON_RECORD_DESC(IntegrationMethod,
                      record<IntegrationMethod>("IntegrationMethod",
                                                field("type", &IntegrationMethod::type),
                                                field("id", &IntegrationMethod::id),
                                                field("label", &IntegrationMethod::label),
                                                field("form", &IntegrationMethod::form, kDefault))
                          .without_array_form())

struct Integration {
  std::string id;
  // May be empty; the id is shown in its place.
  std::string name;
  std::vector<IntegrationMethod> methods;
  // The order counts: the first one sets the state shown for the account.
  std::vector<Connection> connections;
};
NOLM_JSON_RECORD_DESC(Integration,
                      record<Integration>("Integration", field("id", &Integration::id),
                                          field("name", &Integration::name, kDefault),
                                          field("methods", &Integration::methods, kDefault),
                                          field("connections", &Integration::connections, kDefault))
                          .without_array_form())

struct IntegrationsBody {
  std::vector<Integration> data;
};
NOLM_JSON_RECORD_DESC(
    IntegrationsBody,
    record<IntegrationsBody>("Body", field("data", &IntegrationsBody::data)).without_array_form())

// The six cards in the fixed order, computed at the same time.
asio::awaitable<std::vector<HarnessAccounts>> agent_accounts(std::string cwd);
// One card; every failure is carried in its "error".
asio::awaitable<HarnessAccounts> harness_accounts(HarnessKind harness, std::string cwd);

// Runs the opencode program in `cwd`; harness_accounts calls it only after opencode_v2_or_newer
// has said yes.
asio::awaitable<Result<std::vector<Integration>>> list_opencode_integrations(std::string cwd);
std::vector<AgentAccount> opencode_accounts(const std::vector<Integration>& integrations);
// Lists only integrations that opencode_sign_in_options has at least one way for, so a choice
// offered here never leads to an empty list.
std::vector<ProviderChoice> opencode_providers(const std::vector<Integration>& integrations);
// Options keep the order of the integration's methods. More than one of them is what sets
// can_change_method on the account.
std::vector<SignInOption> opencode_sign_in_options(const Integration& integration);
// pi's 37 providers that can be signed in to, fx's three; none otherwise.
std::vector<ProviderChoice> fixed_providers(const HarnessKind& harness);

}  // namespace nolm::harness
