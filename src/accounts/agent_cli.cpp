/*
 * Runs an agent program once under a time limit and hands back its trimmed output, and builds the
 * list of ways to sign in to a harness. A run goes from run_agent_cli through agent_cli_output,
 * and a caller that needs a successful exit passes the result to require_success. The sign-in
 * lists come from fixed texts and the pi table; a provider name has to pass is_provider_name
 * before it is joined to a command. The one piece of changing state is a flag that remembers a pi
 * with auth commands, which spares later version runs.
 */
#include "accounts/agent_cli.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

#include "base/unicode.h"
#include "harness/agent_lookup.h"
#include "harness/harness_names.h"
#include "harness/opencode/shared_service.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "harness/versions.h"

namespace nolm::harness {

namespace {

using namespace std::chrono_literals;

constexpr auto kShortRunTimeout = 10s;

// The two flags say whether pi has its own login for the provider and whether it takes an API key.
// A row with both false, such as amazon-bedrock, gives no sign-in option and is left out of the
// provider choices. It still has to be listed: pi_options offers both ways for an id it doesn't
// find here.
constexpr PiProvider kPiProviders[] = {
    {"amazon-bedrock", "Amazon Bedrock", false, false},
    {"ant-ling", "Ant Ling", false, true},
    {"anthropic", "Anthropic", true, true},
    {"azure", "Azure", false, true},
    {"baseten", "Baseten", false, true},
    {"cerebras", "Cerebras", false, true},
    {"cloudflare-ai-gateway", "Cloudflare AI Gateway", false, false},
    {"cloudflare-workers-ai", "Cloudflare Workers AI", false, false},
    {"deepseek", "DeepSeek", false, true},
    {"fireworks", "Fireworks", false, true},
    {"github-copilot", "GitHub Copilot", true, true},
    {"google", "Google", false, true},
    {"google-vertex", "Google Vertex AI", false, false},
    {"groq", "Groq", false, true},
    {"huggingface", "Hugging Face", false, true},
    {"kimi-coding", "Kimi For Coding", true, true},
    {"meta", "Meta", true, true},
    {"minimax", "MiniMax", false, true},
    {"minimax-cn", "MiniMax CN", false, true},
    {"mistral", "Mistral", false, true},
    {"moonshotai", "Moonshot AI", false, true},
    {"moonshotai-cn", "Moonshot AI CN", false, true},
    {"nvidia", "NVIDIA", false, true},
    {"openai", "OpenAI", true, true},
    {"openai-codex", "OpenAI Codex (legacy)", true, false},
    {"opencode", "OpenCode Zen", false, true},
    {"opencode-go", "OpenCode Go", false, true},
    {"openrouter", "OpenRouter", true, true},
    {"qwen-token-plan", "Qwen Token Plan", false, true},
    {"qwen-token-plan-cn", "Qwen Token Plan CN", false, true},
    {"qwen-token-plan-individual", "Qwen Token Plan Individual", false, true},
    {"together", "Together", false, true},
    {"typesafe", "TypeSafe", false, true},
    {"vercel-ai-gateway", "Vercel AI Gateway", false, true},
    {"xai", "xAI", true, true},
    {"xiaomi", "Xiaomi", false, true},
    {"xiaomi-token-plan-ams", "Xiaomi Token Plan AMS", false, true},
    {"xiaomi-token-plan-cn", "Xiaomi Token Plan CN", false, true},
    {"xiaomi-token-plan-sgp", "Xiaomi Token Plan SGP", false, true},
    {"zai", "Z.AI", false, true},
    {"zai-coding-cn", "Z.AI Coding CN", false, true},
};

// The first text is the id that is_fx_provider and harness_sign_in_options compare with, so a new
// row has to be added there too; without its own branch it gets the plain "fx login". The second
// text differs from the id for vercel alone.
constexpr FxProvider kFxProviders[] = {
    {"vercel", "vercel-ai-gateway", "Vercel AI Gateway"},
    {"codex", "codex", "Codex"},
    {"grok", "grok", "Grok"},
};

// False covers both "not asked yet" and "no", so only true may be taken as an answer.
std::atomic<bool> pi_auth_commands_seen{false};

// A way that is finished in a terminal: it carries the command to run and asks for no key.
SignInOption with_command(std::string id, std::string label, std::string command,
                          std::optional<std::string> hint = std::nullopt) {
  return {std::move(id), std::move(label), false, std::move(command), std::move(hint)};
}
// The counterpart of with_command: needs_key is set and there is no command, so the caller has to
// supply the key.
SignInOption key_option(std::string id, std::string label,
                        std::optional<std::string> hint = std::nullopt) {
  return {std::move(id), std::move(label), true, std::nullopt, std::move(hint)};
}

// Starts from both ways and lets the table row narrow them, so no provider, or one the table
// lacks, is offered login and key alike. For example "azure" gives only "api_key", "openai-codex"
// only "oauth", and "google-vertex" an empty list.
std::vector<SignInOption> pi_options(std::optional<std::string_view> provider, bool no_browser) {
  bool login = true;
  bool api_key = true;
  if (provider) {
    if (const PiProvider* row = find_pi_provider(*provider)) {
      login = row->login;
      api_key = row->api_key;
    }
  }
  std::vector<SignInOption> options;
  if (login) {
    // The name becomes part of command text, so blanks, quotes and other shell characters must not
    // get in. A name such as "My Provider" falls to the plain "pi" command, where the provider is
    // picked inside pi.
    if (provider && is_provider_name(*provider)) {
      std::string command = "pi auth login " + std::string(*provider);
      if (no_browser) command += " --no-browser";
      std::optional<std::string> hint;
      if (no_browser) hint = "pi prints a link or code to finish in your browser.";
      options.push_back(with_command("oauth", "Sign in with the provider", command, hint));
    } else {
      options.push_back(with_command("oauth", "Sign in with the provider", "pi",
                                     "Type /login in pi, then pick the provider."));
    }
  }
  if (api_key) options.push_back(key_option("api_key", "API key"));
  return options;
}

}  // namespace

// Both spans view constant tables, so they stay valid for the whole run and need no owner.
std::span<const PiProvider> pi_providers() { return kPiProviders; }
std::span<const FxProvider> fx_providers() { return kFxProviders; }

// For example "my_provider" becomes "My provider"; a "-" is kept, and only the first character
// changes case.
std::string humanize_identifier(std::string_view id) {
  std::string text(id);
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  if (text.empty()) return text;
  int32_t first = 0;
  UChar32 c = 0;
  // Moves `first` past one whole character, not one byte: for a text that starts with "é" it ends
  // at 2. That offset is where the upper-cased part stops and the copied rest begins.
  U8_NEXT(text.data(), first, static_cast<int32_t>(text.size()), c);
  if (c < 0) return text;  // not UTF-8 at its start: left as it is
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so "i" becomes "I" whatever the user's language. The
  // result goes to a growing sink because it can be longer than its source, as "ß" gives "SS".
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), first), sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  return out + text.substr(static_cast<size_t>(first));
}

// A missing text never matches, while an empty part is found in any text that is present.
bool contains_ignore_case(const std::optional<std::string>& text, std::string_view part) {
  return text && to_lower_unicode(*text).find(to_lower_unicode(part)) != std::string::npos;
}

// Compares exact bytes, so case counts. The pointer leads into the constant table: it stays valid
// and must not be freed; null means the id is unknown.
const PiProvider* find_pi_provider(std::string_view id) {
  for (const auto& row : kPiProviders) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Only a run that couldn't start, broke off or timed out is an error. A program that ran and
// exited non-zero comes back as a value with `success` false, so callers must look at that or use
// require_success.
asio::awaitable<Result<AgentCliOutput>> run_agent_cli(HarnessKind harness,
                                                      std::vector<std::string> args,
                                                      std::string folder) {
  const std::string label = harness_label(harness);
  // Called for its effect before the program is looked up and started; the answer isn't used.
  if (harness.kind() == HarnessKind::Kind::OpenCode) (void)opencode::opencode_service_uptime();
  fs::path program = co_await resolve_agent(harness);
  runtime::Command command = agent_command(program);
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  // The error code form keeps is_directory from throwing. A folder that is empty, gone or a plain
  // file isn't an error: the program then runs without a folder set.
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) command.cwd = folder;
  ProgramRun run = co_await run_program(std::move(command), kShortRunTimeout);
  // Asked before finished(), so that a timeout gets its own message and not the general "couldn't
  // run" one.
  if (run.end == ProgramRun::End::timed_out)
    co_return std::unexpected(label + " took too long to answer");
  if (!run.finished()) co_return std::unexpected(with_cause("couldn't run " + label, run.error));
  co_return agent_cli_output(run.output);
}

// Decoding comes before trimming, so both texts are valid for JSON and for messages. A stream that
// held only line ends becomes empty, which require_success relies on.
AgentCliOutput agent_cli_output(const runtime::CapturedOutput& output) {
  return {std::string(trim_white_space(utf8_lossy(output.stdout_text))),
          std::string(trim_white_space(utf8_lossy(output.stderr_text))), output.status.success()};
}

// The exit status alone decides: warnings on standard error don't fail a successful run. `message`
// is used when the program failed without saying why.
Result<> require_success(const AgentCliOutput& output, std::string_view message) {
  if (output.success) return {};
  if (!output.stderr_text.empty()) return std::unexpected(output.stderr_text);
  return std::unexpected(std::string(message));
}

// The length is counted in bytes. Plain ASCII ranges keep the rule independent of the locale and
// refuse bytes of non-ASCII characters; "OpenAI" and "a.b" both fail.
bool is_provider_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty optional is a success that means "no provider named", so callers must tell it apart
// from the error.
Result<std::optional<std::string>> check_provider_name(std::optional<std::string_view> provider) {
  if (!provider || provider->empty()) return std::optional<std::string>();
  if (!is_provider_name(*provider)) {
    return std::unexpected(std::string(*provider) + " is not a provider name.");
  }
  return std::optional<std::string>(std::string(*provider));
}

bool is_fx_provider(std::string_view text) {
  return text == "grok" || text == "codex" || text == "vercel";
}

// Any failure on the way (pi doesn't run, prints no version, or one that can't be parsed) counts
// as "no". A "no" isn't kept, so a pi that is installed or updated while Nolm runs is noticed at
// the next call.
asio::awaitable<bool> pi_has_auth_commands() {
  if (pi_auth_commands_seen.load()) co_return true;
  std::vector<std::string> args = {"--version"};
  auto output = co_await run_agent_cli(HarnessKind::Kind::Pi, std::move(args), std::string());
  if (!output) co_return false;
  auto text = extract_version(output->stdout_text);
  if (!text) co_return false;
  auto version = parse_version(*text);
  if (!version) co_return false;
  // The comparison is strict: 1.5.0 itself answers false and 1.5.1 true.
  bool newer = *version > VersionTriple{1, 5, 0};
  if (newer) pi_auth_commands_seen.store(true);
  co_return newer;
}

// Only pi, fx and OpenCode look at `provider`, and only pi at `no_browser`. The option ids are
// what callers get to tell the ways apart, so they must stay distinct within one list.
std::vector<SignInOption> harness_sign_in_options(const HarnessKind& harness,
                                                  std::optional<std::string_view> provider,
                                                  bool no_browser) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      return {with_command("claudeai", "Claude subscription", "claude auth login"),
              with_command("console", "Anthropic Console", "claude auth login --console",
                           "Billed per token against your Console account.")};
    case HarnessKind::Kind::Codex:
      return {
          with_command("chatgpt", "ChatGPT subscription", "codex login"),
          key_option("api_key", "OpenAI API key",
                     "Billed per token. Replaces the ChatGPT sign-in until you sign in again.")};
    case HarnessKind::Kind::Pi:
      return pi_options(provider, no_browser);
    case HarnessKind::Kind::Fx:
      // A missing provider compares unequal to each of these names and so reaches the plain "fx
      // login" below.
      if (provider == "vercel") {
        return {with_command("oauth", "Vercel account", "fx login vercel"),
                with_command("gateway_key", "AI Gateway key", "fx setup",
                             "fx asks for the key itself.")};
      }
      if (provider == "grok") return {with_command("oauth", "Sign in", "fx login grok")};
      if (provider == "codex") return {with_command("oauth", "Sign in", "fx login codex")};
      return {with_command("oauth", "Sign in", "fx login")};
    case HarnessKind::Kind::Grok:
      return {with_command("oauth", "Grok account", "grok login"),
              with_command("device", "Device code", "grok login --device-auth",
                           "For a machine with no browser. Finish the sign-in elsewhere.")};
    case HarnessKind::Kind::OpenCode: {
      std::string command = "opencode auth login";
      // A name that breaks the rule is dropped, not reported: the command then names no provider.
      if (provider && is_provider_name(*provider)) command += " -p " + std::string(*provider);
      return {
          with_command("oauth", "Sign in", command, "OpenCode asks for a key or opens a sign-in.")};
    }
    case HarnessKind::Kind::Unknown:
      // A harness of unknown kind has no sign-in ways and gets the empty list.
      break;
  }
  return {};
}

std::vector<SignInOption> fixed_sign_in_options(const HarnessKind& harness,
                                                std::optional<std::string_view> provider) {
  return harness_sign_in_options(harness, provider, false);
}

void forget_pi_auth_commands_for_tests() { pi_auth_commands_seen.store(false); }

}  // namespace nolm::harness
