/*
 * Answers which accounts an agent is signed in to, as rows of state, label, detail and sign-in
 * method. agent_account_status picks one reader per harness. The Claude, Codex, pi and fx readers
 * run the agent's own command line and interpret what it prints, while the Grok and OpenCode
 * readers look at credential files on the pool for blocking work. Claude, Codex and Grok give a
 * single row; pi and fx give a row per provider, OpenCode a row per stored credential. Unreadable
 * output or files become an error, except for pi, where the trouble stays within the provider's
 * own row.
 */
#include "accounts/account_status.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "accounts/account_rows.h"
#include "accounts/agent_cli.h"
#include "accounts/credentials.h"
#include "base/home.h"
#include "base/unicode.h"
#include "harness/agent_files.h"
#include "harness/harness_names.h"
#include "harness/join.h"
#include "harness/pi_models.h"
#include "platform/child_path.h"
#include "runtime/blocking.h"
#include "runtime/os_error.h"

namespace nolm::harness {

namespace {

// The part of claude's status JSON that the row uses. logged_in starts as false, so a sign-in has
// to be stated by the output.
struct ClaudeStatus {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> subscription_type;
  std::optional<std::string> auth_method;
};
// The record reader would otherwise also take a JSON list in field order; without_array_form
// leaves the object as the accepted shape, here and in the two records below.
NOLM_JSON_RECORD_DESC(
    ClaudeStatus,
    record<ClaudeStatus>("ClaudeStatus", field("loggedIn", &ClaudeStatus::logged_in, kDefault),
                         field("email", &ClaudeStatus::email),
                         field("orgName", &ClaudeStatus::org_name),
                         field("subscriptionType", &ClaudeStatus::subscription_type),
                         field("authMethod", &ClaudeStatus::auth_method))
        .without_array_form())

struct FxStatus {
  // Holds names as fx spells them, which are compared with a table row's connected_name and not
  // with its id.
  std::vector<std::string> connected_providers;
  // Free text that is searched for a provider's name to decide which row shows it.
  std::optional<std::string> auth;
};
NOLM_JSON_RECORD_DESC(FxStatus, record<FxStatus>("FxStatus",
                                                 field("connected_providers",
                                                       &FxStatus::connected_providers, kDefault),
                                                 field("auth", &FxStatus::auth))
                                    .without_array_form())

struct GrokCredential {
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> auth_mode;
};
NOLM_JSON_RECORD_DESC(GrokCredential,
                      record<GrokCredential>("GrokCredential",
                                             field("email", &GrokCredential::email),
                                             field("first_name", &GrokCredential::first_name),
                                             field("auth_mode", &GrokCredential::auth_mode))
                          .without_array_form())

// Claude Code's name for a sign-in through a Claude subscription.
constexpr std::string_view kClaudeSubscriptionMethod = "claude.ai";

// Joins the parts that are set, in the order given: "x", unset, "y" becomes "x · y". With nothing
// to show the result is nullopt, not an empty string. The pointers avoid copying the optionals and
// must not be null, since they are followed unchecked.
std::optional<std::string> joined_details(
    std::initializer_list<const std::optional<std::string>*> parts) {
  std::string out;
  for (const auto* part : parts) {
    if (!*part) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += **part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Changing the method makes sense from two options up. The provider is left out for harnesses
// whose account is a single row.
bool more_than_one_way(const HarnessKind& harness, std::optional<std::string_view> provider = {}) {
  return fixed_sign_in_options(harness, provider).size() >= 2;
}

asio::awaitable<Result<std::vector<AgentAccount>>> claude_accounts(std::string cwd) {
  std::vector<std::string> args = {"auth", "status", "--json"};
  auto output_or =
      co_await run_agent_cli(HarnessKind::Kind::ClaudeCode, std::move(args), std::move(cwd));
  auto output = CO_TRY(std::move(output_or));
  // output.success is not consulted: the JSON decides, and output that does not parse is an error
  // rather than a logged-out row.
  auto status = json::from_str<ClaudeStatus>(output.stdout_text);
  if (!status) {
    co_return std::unexpected(
        with_cause("couldn't read what claude said about its login", status.error().to_string()));
  }
  AgentAccount account;
  account.label = "Anthropic";
  account.state = status->logged_in ? AccountState::LoggedIn : AccountState::LoggedOut;
  account.detail = joined_details({&status->email, &status->subscription_type, &status->org_name});
  if (status->auth_method) {
    if (*status->auth_method == kClaudeSubscriptionMethod) {
      account.auth_type = "Claude subscription";
    } else if (*status->auth_method == "apiKey") {
      // Known methods get a display name; another value is shown as it came, and an absent one
      // leaves auth_type unset.
      account.auth_type = "Anthropic Console";
    } else {
      account.auth_type = status->auth_method;
    }
  }
  account.can_sign_out = status->logged_in;
  account.can_change_method = more_than_one_way(HarnessKind::Kind::ClaudeCode);
  co_return std::vector<AgentAccount>{account};
}

asio::awaitable<Result<std::vector<AgentAccount>>> codex_accounts(std::string cwd) {
  std::vector<std::string> args = {"login", "status"};
  auto output_or =
      co_await run_agent_cli(HarnessKind::Kind::Codex, std::move(args), std::move(cwd));
  auto output = CO_TRY(std::move(output_or));
  // The status text is taken from stderr when anything was written there, and from stdout
  // otherwise.
  const std::string& status = !output.stderr_text.empty() ? output.stderr_text : output.stdout_text;
  AgentAccount account;
  account.label = "OpenAI";
  // The state is judged on the whole text, while the detail below keeps just its first line.
  account.state = sign_in_state(output.success, status);
  // Without a newline, find gives npos and substr takes the whole text. "abc\r\ndef" is cut to
  // "abc\r", and the next line drops the carriage return. An empty first line leaves the detail
  // unset.
  std::string first = status.substr(0, status.find('\n'));
  if (first.ends_with('\r')) first.pop_back();
  if (!first.empty()) account.detail = first;
  if (account.state == AccountState::LoggedIn) {
    // A file read: on the pool for blocking work.
    auto mode = co_await runtime::spawn_blocking([] { return codex_auth_mode(); });
    // A mode that cannot be read leaves auth_type unset; the row still counts as logged in.
    if (mode) account.auth_type = std::move(*mode);
  }
  account.can_sign_out = account.state == AccountState::LoggedIn;
  account.can_change_method = more_than_one_way(HarnessKind::Kind::Codex);
  co_return std::vector<AgentAccount>{account};
}

// The providers pi's credential file holds, read on the pool for blocking
// work; a read that cannot run holds none.
asio::awaitable<std::vector<std::string>> held_pi_providers() {
  auto held = co_await runtime::spawn_blocking([] { return pi_credential_providers(); });
  co_return held ? std::move(*held) : std::vector<std::string>();
}

// The provider's name in the pi provider table, else its own id.
std::string pi_label(const std::string& provider) {
  const PiProvider* row = find_pi_provider(provider);
  return row ? std::string(row->name) : provider;
}

// Returns a plain row, not a Result, so that trouble with one provider cannot cost the caller the
// others. The outcomes are tried in order: no readable answer is Unknown, "ready" is LoggedIn, a
// provider that pi's check does not find though its models are listed is marked as signing in
// elsewhere, and the rest is LoggedOut.
asio::awaitable<AgentAccount> check_pi_provider(std::string provider, bool from_models,
                                                std::string cwd) {
  AgentAccount account;
  account.provider = provider;
  account.label = pi_label(provider);
  account.can_change_method = more_than_one_way(HarnessKind::Kind::Pi, provider);
  std::vector<std::string> args = {"auth",   "check",  "--provider",
                                   provider, "--json", "--no-refresh"};
  auto output = co_await run_agent_cli(HarnessKind::Kind::Pi, std::move(args), std::move(cwd));
  std::optional<PiCheck> check;
  if (output) {
    // A command that failed and output that does not parse both leave check empty, and so end as
    // Unknown instead of a false LoggedOut.
    if (auto read = json::from_str<PiCheck>(output->stdout_text)) check = std::move(*read);
  }
  if (!check) {
    account.state = AccountState::Unknown;
    co_return account;
  }
  if (check->status == "ready") {
    account.state = AccountState::LoggedIn;
    if (check->auth_type) {
      if (*check->auth_type == "oauth") {
        account.auth_type = "OAuth";
      } else if (*check->auth_type == "apiKey" || *check->auth_type == "api_key") {
        account.auth_type = "API key";
      } else {
        account.auth_type = check->auth_type;
      }
    }
    auto held = co_await held_pi_providers();
    // Being ready is not enough for a sign-out: the provider must also have an entry in pi's
    // credential file, as it can be ready without one.
    account.can_sign_out = std::find(held.begin(), held.end(), provider) != held.end();
    co_return account;
  }
  // from_models matters here: the same reason for a provider known just from the credential file
  // falls through to LoggedOut. With no method to choose in this program, can_change_method is
  // taken back.
  if (from_models && check->reason == "provider_not_found") {
    account.state = AccountState::Unknown;
    account.detail = "Signs in through its pi extension";
    account.can_change_method = false;
    account.signs_in_elsewhere = true;
    co_return account;
  }
  account.state = AccountState::LoggedOut;
  if (check->reason) account.detail = humanize_identifier(*check->reason);
  co_return account;
}

// Gathers providers from two sources, the model rows first and then the credential file, and
// checks them all. The rows keep that order.
asio::awaitable<Result<std::vector<AgentAccount>>> pi_accounts(std::string cwd) {
  std::vector<std::pair<std::string, bool>> providers;  // provider, from the model rows
  auto seen = [&providers](const std::string& p) {
    return std::any_of(providers.begin(), providers.end(),
                       [&p](const auto& e) { return e.first == p; });
  };
  for (const auto& row : co_await pi_models()) {
    // Several models can share a provider, so repeats are dropped: models of a, b, a give a, b.
    if (!seen(row.provider)) providers.emplace_back(row.provider, true);
  }
  for (const auto& p : co_await held_pi_providers()) {
    // A provider found in both sources keeps its first entry, and with it from_models as true.
    if (!seen(p)) providers.emplace_back(p, false);
  }
  std::vector<asio::awaitable<AgentAccount>> checks;
  for (const auto& [provider, from_models] : providers) {
    // An asio awaitable does not start until it is awaited, so the arguments are passed by value
    // and belong to the coroutine.
    checks.push_back(check_pi_provider(provider, from_models, cwd));
  }
  auto results = co_await join_all(std::move(checks));
  std::vector<AgentAccount> accounts;
  // Results are matched to providers by index, so the providers list must stay unchanged, in order
  // and length, once the checks are built.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      accounts.push_back(std::move(*results[i]));
    } else {
      // A check that ended without a result still gets a row with its name, in the state a new
      // AgentAccount starts with.
      AgentAccount unknown;
      unknown.provider = providers[i].first;
      unknown.label = pi_label(providers[i].first);
      accounts.push_back(std::move(unknown));
    }
  }
  co_return accounts;
}

asio::awaitable<Result<std::vector<AgentAccount>>> fx_accounts(std::string cwd) {
  std::vector<std::string> args = {"status", "--json"};
  auto output_or = co_await run_agent_cli(HarnessKind::Kind::Fx, std::move(args), std::move(cwd));
  auto output = CO_TRY(std::move(output_or));
  auto status = json::from_str<FxStatus>(output.stdout_text);
  if (!status) {
    co_return std::unexpected(
        with_cause("couldn't read what fx said about its providers", status.error().to_string()));
  }
  std::vector<AgentAccount> accounts;
  // The rows follow the fixed provider table: one that is not connected still appears, as
  // LoggedOut, and a connected name the table lacks gets no row.
  for (const auto& row : fx_providers()) {
    AgentAccount account;
    account.provider = std::string(row.id);
    account.label = std::string(row.name);
    const auto& connected_list = status->connected_providers;
    bool connected = std::find(connected_list.begin(), connected_list.end(), row.connected_name) !=
                     connected_list.end();
    account.state = connected ? AccountState::LoggedIn : AccountState::LoggedOut;
    // The auth text describes the sign-in without a provider field, so it goes to a connected row
    // whose name occurs in it, whatever the case.
    if (connected && status->auth &&
        to_lower_unicode(*status->auth).find(to_lower_unicode(row.name)) != std::string::npos) {
      account.detail = status->auth;
    }
    account.can_sign_out = connected;
    account.can_change_method = more_than_one_way(HarnessKind::Kind::Fx, row.id);
    accounts.push_back(std::move(account));
  }
  co_return accounts;
}

// A plain function that reads files, so the dispatcher runs it on the pool for blocking work. A
// stored credential wins over the environment's key.
Result<std::vector<AgentAccount>> grok_accounts() {
  fs::path folder =
      TRY(agent_folder("GROK_HOME", ".grok", "no home directory to look for ~/.grok in"));
  auto text = TRY(read_file_text(folder / "auth.json"));
  std::optional<GrokCredential> credential;
  if (text) {
    auto all = json::from_str<std::map<std::string, GrokCredential>>(*text);
    if (!all) {
      return std::unexpected(
          with_cause("couldn't read grok's credential file", all.error().to_string()));
    }
    // std::map sorts by key, so with several entries the row shows the one whose key comes first
    // in byte order, not the first in the file: keys "b", "a" give "a".
    if (!all->empty()) credential = all->begin()->second;
  }
  AgentAccount account;
  account.label = "xAI";
  account.can_change_method = more_than_one_way(HarnessKind::Kind::Grok);
  if (credential) {
    account.state = AccountState::LoggedIn;
    account.detail = joined_details({&credential->email, &credential->first_name});
    // A credential that names no mode is treated as an account sign-in too; modes other than these
    // are shown as they stand.
    if (!credential->auth_mode || *credential->auth_mode == "oidc" ||
        *credential->auth_mode == "Oidc") {
      account.auth_type = "Grok Account";
    } else {
      account.auth_type = credential->auth_mode;
    }
    // Set for a stored credential alone; the branch for the environment's key below does not offer
    // a sign-out.
    account.can_sign_out = true;
    return std::vector<AgentAccount>{account};
  }
  auto key = platform::env_var("XAI_API_KEY");
  // A variable that is set but empty counts as no key.
  if (key && !key->empty()) {
    account.state = AccountState::LoggedIn;
    account.detail = "XAI_API_KEY in this environment";
    account.auth_type = "API key";
  } else {
    account.state = AccountState::LoggedOut;
  }
  return std::vector<AgentAccount>{account};
}

Result<std::vector<AgentAccount>> opencode_v1_accounts() {
  fs::path folder = TRY(agent_folder("XDG_DATA_HOME", ".local/share",
                                     "no home directory to look for OpenCode's data in"));
  auto text = TRY(read_file_text(folder / "opencode" / "auth.json"));
  // No text reads as an empty object, so it takes the same path as a file without entries: one
  // LoggedOut row instead of an error. Values stay raw JSON because credential_row copes with
  // entries of any shape.
  auto credentials = json::from_str<std::map<std::string, nlohmann::json>>(text.value_or("{}"));
  if (!credentials) {
    return std::unexpected(
        with_cause("couldn't read OpenCode's credential file", credentials.error().to_string()));
  }
  if (credentials->empty()) {
    AgentAccount account;
    account.label = "OpenCode";
    account.state = AccountState::LoggedOut;
    return std::vector<AgentAccount>{account};
  }
  // std::map keeps the names in byte order, which is the order shown.
  std::vector<AgentAccount> accounts;
  for (const auto& [name, value] : *credentials) accounts.push_back(credential_row(name, value));
  return accounts;
}

}  // namespace

// Entry point for the readers above. cwd is the folder the agent's command runs in; the Grok and
// OpenCode readers do not use it.
asio::awaitable<Result<std::vector<AgentAccount>>> agent_account_status(HarnessKind harness,
                                                                        std::string cwd) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      co_return co_await claude_accounts(std::move(cwd));
    case HarnessKind::Kind::Codex:
      co_return co_await codex_accounts(std::move(cwd));
    case HarnessKind::Kind::Pi:
      co_return co_await pi_accounts(std::move(cwd));
    case HarnessKind::Kind::Fx:
      co_return co_await fx_accounts(std::move(cwd));
    case HarnessKind::Kind::Grok: {
      // File reads would hold up the thread that drives the coroutines, hence the pool; a job that
      // could not run is returned as an error.
      auto read_or = co_await runtime::spawn_blocking([] { return grok_accounts(); });
      auto read = CO_TRY(std::move(read_or));
      co_return std::move(read);
    }
    case HarnessKind::Kind::OpenCode: {
      auto read_or = co_await runtime::spawn_blocking([] { return opencode_v1_accounts(); });
      auto read = CO_TRY(std::move(read_or));
      co_return std::move(read);
    }
    case HarnessKind::Kind::Unknown:
      break;
  }
  // An unknown harness has no reader and gives an empty list, not an error.
  co_return std::vector<AgentAccount>();
}

}  // namespace nolm::harness
