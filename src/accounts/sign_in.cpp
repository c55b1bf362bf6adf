/*
 * Signs agent programs in with a pasted key, signs them out, and works out which sign-in ways an
 * agent offers. A way either carries a command, to be run in a terminal, or has none, which means
 * it takes a key here. add_agent_account checks provider, way and key before one of the per-agent
 * helpers sees the key: Codex reads it on standard input, pi's goes through write_pi_key,
 * OpenCode's is posted to its server. sign_out_agent runs the agent's own logout, or removes pi's
 * key directly when pi has no auth commands.
 */
#include "accounts/sign_in.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "accounts/credentials.h"
#include "accounts/harness_accounts.h"
#include "base/home.h"
#include "base/shell_quote.h"
#include "base/unicode.h"
#include "harness/agent_availability.h"
#include "harness/agent_files.h"
#include "harness/agent_lookup.h"
#include "harness/harness.h"
#include "harness/harness_names.h"
#include "harness/pi_models.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "http/http_client.h"
#include "platform/child_path.h"
#include "runtime/os_error.h"
#include "store/secret_masking.h"

namespace nolm::harness {

namespace {

using namespace std::chrono_literals;

// Counted from the moment the key is written and standard input is closed, not from the start of
// codex.
constexpr auto kKeyWaitTimeout = 10s;
constexpr auto kServerTimeout = 10s;

// The part of OpenCode's service.json needed to call its server: where it listens, and the
// password for basic auth.
struct Service {
  std::string url;
  std::string password;
};
NOLM_JSON_RECORD_DESC(Service, record<Service>("Service", field("url", &Service::url),
                                               field("password", &Service::password))
                                   .without_array_form())

std::optional<std::string> none_if_empty(std::optional<std::string> provider) {
  // An empty string counts as no provider, so the later `!provider` checks give their own message
  // instead of "" failing as a bad name.
  if (provider && provider->empty()) return std::nullopt;
  return provider;
}

// The result points into `options`, so the vector must outlive it and stay unchanged. With
// duplicate ids the first wins; null means no match.
const SignInOption* first_with_id(const std::vector<SignInOption>& options, std::string_view id) {
  for (const auto& option : options) {
    if (option.id == id) return &option;
  }
  return nullptr;
}

// `codex login --with-api-key` with the key on standard input, no line end.
asio::awaitable<Result<>> codex_key_sign_in(std::string key) {
  fs::path program = co_await resolve_agent(HarnessKind::Kind::Codex);
  runtime::Command command = agent_command(program);
  command.argv.insert(command.argv.end(), {"login", "--with-api-key"});
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  command.std_err = runtime::Stdio::piped();
  // A group of its own lets one signal reach codex and the children it starts, without touching
  // this program's group.
  command.group = runtime::ProcessGroup::new_group;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = runtime::ChildProcess::spawn(executor, command);
  if (!spawned) co_return std::unexpected(with_cause("couldn't run codex", spawned.error()));
  runtime::ChildProcess child = std::move(*spawned);
  auto input = child.take_stdin();
  if (!input) co_return std::unexpected(std::string("couldn't reach codex's stdin"));
  auto written = co_await input->write_all(key);
  if (!written)
    co_return std::unexpected(with_cause("couldn't hand codex the key", written.error()));
  // Closing sends end of file. As the key has no line end, this is what tells codex the key is
  // complete; left open, a codex reading to the end would wait until the timeout.
  input->close();

  ProgramRun run = co_await finish_program(child, kKeyWaitTimeout);
  // A timeout is told apart first, because it has a message of its own; the check below covers the
  // other ways of not finishing.
  if (run.end == ProgramRun::End::timed_out)
    co_return std::unexpected(std::string("codex took too long to take the key."));
  if (!run.finished()) co_return std::unexpected(with_cause("codex didn't finish", run.error));
  co_return require_success(agent_cli_output(run.output), "Codex refused the key.");
}

// Asks pi about the provider before storing the key. Only a clear "not_ready" with
// "provider_not_found" stops the sign-in; when the check cannot run or its answer cannot be read,
// the key is written all the same.
asio::awaitable<Result<>> pi_key_sign_in(std::string provider, std::string key) {
  std::vector<std::string> args = {"auth",   "check",  "--provider",
                                   provider, "--json", "--no-refresh"};
  auto output = co_await run_agent_cli(HarnessKind::Kind::Pi, std::move(args), std::string());
  if (output) {
    auto check = json::from_str<PiCheck>(output->stdout_text);
    if (check && check->status == "not_ready" && check->reason == "provider_not_found") {
      co_return std::unexpected("pi doesn't know a provider called " + provider + ".");
    }
  }
  co_return write_pi_key(provider, key);
}

// Posts the key to OpenCode's server, whose address and password come from its state folder.
// `provider` goes into the URL path as it is, so the caller must have checked it with
// is_provider_name.
asio::awaitable<Result<>> opencode_key_sign_in(std::string provider, std::string key) {
  std::vector<std::string> args = {"api", "GET", "/api/info"};
  // The answer is dropped, but an error from the run ends the sign-in here, before the server file
  // is looked for.
  CO_TRY_DISCARD(
      co_await run_agent_cli(HarnessKind::Kind::OpenCode, std::move(args), std::string()));
  auto folder = CO_TRY(agent_folder("XDG_STATE_HOME", ".local/state",
                                    "no home directory to find OpenCode's server in"));
  auto text = read_file_text(folder / "opencode" / "service.json");
  // A successful read can still hold no text. Turning that into ENOENT lets the next line report
  // it like any other read error, and makes the double dereference below valid.
  if (text && !*text) text = std::unexpected(runtime::os_error_text(ENOENT));
  if (!text) co_return std::unexpected(with_cause("couldn't find OpenCode's server", text.error()));
  auto service = json::from_str<Service>(**text);
  if (!service) {
    co_return std::unexpected(
        with_cause("couldn't read OpenCode's server file", service.error().to_string()));
  }
  // The path added below starts with a slash, so a url ending in "/" would otherwise give
  // "//api/...".
  std::string base = service->url;
  while (base.ends_with('/')) base.pop_back();
  http::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/integration/" + provider + "/connect/key";
  request.headers = {"Content-Type: application/json"};
  request.body = nlohmann::json{{"key", key}}.dump();
  request.basic_auth = std::pair{std::string("opencode"), service->password};
  request.timeout = kServerTimeout;
  auto response = co_await http::http_send(std::move(request));
  if (!response)
    co_return std::unexpected(with_cause("couldn't reach OpenCode's server", response.error()));
  if (response->status >= 200 && response->status <= 299) {
    // The provider's models may differ now that it has a key, so the cached list is dropped. A
    // refused key leaves the cache alone.
    opencode_models_cache().clear_models_cache();
    co_return Result<>{};
  }
  // With exceptions off, a body that is not JSON gives a discarded value, which is not an object,
  // so the error falls back to the HTTP status.
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    co_return std::unexpected(body["message"].get<std::string>());
  }
  co_return std::unexpected("OpenCode refused the key (" + http::status_text(response->status) +
                            ")");
}

// Runs one logout command and turns a refusal into an error. pi's remembered models are forgotten
// only after success, since a failed logout changes nothing they depend on.
asio::awaitable<Result<>> run_sign_out(HarnessKind harness, std::vector<std::string> args) {
  auto output_or = co_await run_agent_cli(harness, std::move(args), std::string());
  auto output = CO_TRY(std::move(output_or));
  auto done = require_success(output, harness_label(harness) + " refused the sign-out.");
  if (!done) co_return done;
  if (harness.kind() == HarnessKind::Kind::Pi) forget_pi_models();
  co_return Result<>{};
}

// OpenCode signs out by credential id, so the provider's ids are looked up first and each gets its
// own logout. Two credentials and one connection of another type make two runs. The first failure
// ends the loop, with earlier credentials already signed out.
asio::awaitable<Result<>> opencode_sign_out(std::optional<std::string> provider) {
  if (!provider) co_return std::unexpected(std::string("Which provider?"));
  if (!is_provider_name(*provider))
    co_return std::unexpected(*provider + " is not a provider name.");
  auto integrations_or = co_await list_opencode_integrations(std::string());
  auto integrations = CO_TRY(std::move(integrations_or));
  std::vector<std::string> ids;
  for (const auto& integration : integrations) {
    if (integration.id != *provider) continue;
    for (const auto& c : integration.connections) {
      // Connections of another type, or without an id, give the logout command nothing to name.
      if (c.type == "credential" && !c.id.empty()) ids.push_back(c.id);
    }
  }
  if (ids.empty()) co_return std::unexpected("OpenCode holds no sign-in for " + *provider + ".");
  for (const auto& id : ids) {
    std::vector<std::string> args = {"auth", "logout", *provider, id};
    auto output_or =
        co_await run_agent_cli(HarnessKind::Kind::OpenCode, std::move(args), std::string());
    auto output = CO_TRY(std::move(output_or));
    auto done = require_success(output, "OpenCode refused the sign-out.");
    if (!done) co_return done;
  }
  opencode_models_cache().clear_models_cache();
  co_return Result<>{};
}

}  // namespace

// For OpenCode 2 or newer the ways come from the provider's integration. No provider, a failed
// listing and an unknown provider all give an empty list rather than an error, so callers see
// simply that no way matches.
asio::awaitable<std::vector<SignInOption>> sign_in_options(HarnessKind harness,
                                                           std::optional<std::string> provider) {
  if (harness.kind() == HarnessKind::Kind::OpenCode && co_await opencode_v2_or_newer()) {
    if (!provider) co_return std::vector<SignInOption>();
    auto integrations = co_await list_opencode_integrations(std::string());
    if (!integrations) co_return std::vector<SignInOption>();
    for (const auto& integration : *integrations) {
      if (integration.id == *provider) co_return opencode_sign_in_options(integration);
    }
    co_return std::vector<SignInOption>();
  }
  std::optional<std::string_view> wanted;
  // `wanted` only views the text in `provider`, which has to stay alive and unmoved until the
  // options are built.
  if (provider) wanted = *provider;
  auto options = harness_sign_in_options(harness, wanted, false);
  if (harness.kind() == HarnessKind::Kind::Pi && !co_await pi_has_auth_commands()) {
    // Without auth commands pi cannot be told to sign in from the command line, so this way opens
    // plain pi and the hint says what to type there.
    for (auto& option : options) {
      if (option.id != "oauth") continue;
      option.command = "pi";
      option.hint = "Type /login in pi, then pick the provider.";
    }
  }
  co_return options;
}

// Works from the harness's fixed options and asks no installed agent, unlike sign_in_options; that
// fits a command meant for another machine. A way that takes a key has no command and gets the
// same error as an unknown id.
Result<std::string> sign_in_command(const HarnessKind& harness, std::optional<std::string> provider,
                                    std::string_view auth, bool no_browser) {
  std::optional<std::string_view> given;
  if (provider) given = *provider;
  auto checked = TRY(check_provider_name(given));
  std::optional<std::string_view> wanted;
  if (checked) wanted = *checked;
  auto options = harness_sign_in_options(harness, wanted, no_browser);
  const SignInOption* option = first_with_id(options, auth);
  if (!option || !option->command)
    return std::unexpected(harness_label(harness) + " has no such sign-in.");
  return *option->command;
}

asio::awaitable<Result<>> add_agent_account(HarnessKind harness,
                                            std::optional<std::string> provider, std::string auth,
                                            std::optional<std::string> key) {
  provider = none_if_empty(std::move(provider));
  if (provider && !is_provider_name(*provider)) {
    co_return std::unexpected(*provider + " is not a provider name.");
  }
  auto options = co_await sign_in_options(harness, provider);
  const SignInOption* option = first_with_id(options, auth);
  if (!option)
    co_return std::unexpected(harness_label(harness) + " has no such way of signing in.");
  // A command marks a way for the terminal; only ways without one may go on to take a key.
  if (option->command) co_return std::unexpected(std::string("That one is run in a terminal."));
  // Pasted text often carries spaces or a line end: " abc\n" becomes "abc". A missing key and one
  // of white space alone both end up empty and are refused.
  std::string trimmed(trim_white_space(key.value_or("")));
  if (trimmed.empty()) co_return std::unexpected(std::string("Paste a key first."));
  Result<> taken;
  // Codex has no use for the provider, while pi and OpenCode file the key under it and so insist
  // on one.
  switch (harness.kind()) {
    case HarnessKind::Kind::Codex:
      taken = co_await codex_key_sign_in(trimmed);
      break;
    case HarnessKind::Kind::Pi:
      if (!provider) co_return std::unexpected(std::string("Pick a provider first."));
      taken = co_await pi_key_sign_in(*provider, trimmed);
      break;
    case HarnessKind::Kind::OpenCode:
      if (!provider) co_return std::unexpected(std::string("Pick a provider first."));
      taken = co_await opencode_key_sign_in(*provider, trimmed);
      break;
    default:
      co_return std::unexpected(harness_label(harness) + " cannot take a key here.");
  }
  // The agent's own complaint is passed on, but never with the key in it;
  // the key is a secret from here on, masked wherever the program logs.
  store::remember_secret_value(trimmed);
  if (!taken) co_return std::unexpected(store::mask_secret_values(taken.error()).text);
  co_return taken;
}

// Chooses the logout by agent. Claude Code, Codex and Grok ignore `provider`; pi, fx and OpenCode
// 2 need one, checked before it becomes an argument.
asio::awaitable<Result<>> sign_out_agent(HarnessKind harness, std::optional<std::string> provider) {
  provider = none_if_empty(std::move(provider));
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode: {
      std::vector<std::string> args = {"auth", "logout"};
      co_return co_await run_sign_out(harness, std::move(args));
    }
    case HarnessKind::Kind::Codex:
    case HarnessKind::Kind::Grok: {
      std::vector<std::string> args = {"logout"};
      co_return co_await run_sign_out(harness, std::move(args));
    }
    case HarnessKind::Kind::Pi: {
      if (!provider) co_return std::unexpected(std::string("Which provider?"));
      if (!is_provider_name(*provider))
        co_return std::unexpected(*provider + " is not a provider name.");
      // A pi without auth commands has no logout to run, so its stored key is removed directly.
      if (!co_await pi_has_auth_commands()) co_return remove_pi_key(*provider);
      std::vector<std::string> args = {"auth", "logout", *provider};
      co_return co_await run_sign_out(harness, std::move(args));
    }
    case HarnessKind::Kind::Fx: {
      if (!provider) co_return std::unexpected(std::string("Which provider?"));
      // fx is held to its own set of providers, not to the general name check used for pi and
      // OpenCode.
      if (!is_fx_provider(*provider))
        co_return std::unexpected(*provider + " is not an fx provider.");
      std::vector<std::string> args = {"logout", *provider};
      co_return co_await run_sign_out(harness, std::move(args));
    }
    case HarnessKind::Kind::OpenCode:
      if (co_await opencode_v2_or_newer())
        co_return co_await opencode_sign_out(std::move(provider));
      // Older OpenCode versions are not driven from here; the message gives the user the command
      // to type.
      co_return std::unexpected(std::string("Sign out in a terminal: opencode auth logout"));
    case HarnessKind::Kind::Unknown:
      break;
  }
  co_return std::unexpected(std::string("Nolm cannot drive that agent."));
}

}  // namespace nolm::harness
