/*
 * Finds out whether a newer version of an agent program exists, runs an agent's own update
 * command, and installs some agents through npm. A check goes from the program's path to its
 * installed version, then to the newest published one, and reports an update when the second is
 * newer. Updating ends in that same check, so its answer tells whether the agent is still behind.
 * Installing ends by dropping the cached location and looking again, since an earlier miss could
 * otherwise still stand. The release hosts and guides sit in one mutex-guarded cell, and readers
 * work on a copy of it.
 */
#include "harness/agent_updates.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/home.h"
#include "base/unicode.h"
#include "harness/agent_files.h"
#include "harness/agent_lookup.h"
#include "harness/binpath.h"
#include "harness/harness_names.h"
#include "harness/join.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "harness/versions.h"
#include "http/http_client.h"
#include "platform/child_path.h"

namespace nolm::harness {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One budget for both steps of a check: the version run and the fetch after it share a deadline,
// so a run of 4 seconds leaves 11 for the fetch.
constexpr auto kCheckTimeout = 15s;
constexpr auto kFetchTimeout = 15s;
// For an agent's own update command and for npm, each of which may download a whole program.
constexpr auto kLongRunTimeout = 300s;

struct Sources {
  std::mutex lock;
  AgentSources value;  // guarded by lock
};
// Built once, on first use, and never freed. NOLM_AGENT_SOURCES is read at that moment, so
// changing it later has no effect; an empty or refused base leaves the default hosts in place.
Sources& sources_cell() {
  static Sources* s = [] {
    auto* cell = new Sources();
    if (const char* base = std::getenv("NOLM_AGENT_SOURCES"); base && *base) {
      if (auto under = agent_sources_under(base)) cell->value = std::move(*under);
    }
    return cell;
  }();
  return *s;
}

// One string field of ~/<folder>/settings.json. No home directory, a failed read and a missing
// file all give none, so callers can't tell a broken file from an absent setting.
std::optional<std::string> settings_text(const char* folder, const char* key) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto text = read_file_text(*home / folder / "settings.json");
  if (!text || !*text) return std::nullopt;
  return json_string_field(**text, key);
}

// What follows the program name to make the agent update itself. A kind that adds nothing here is
// run bare by update_agent, so a new agent needs its own case.
std::vector<std::string> update_arguments(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
    case HarnessKind::Kind::Codex:
    case HarnessKind::Kind::Grok:
      return {"update"};
    case HarnessKind::Kind::Pi:
      return {"update", "--self"};
    case HarnessKind::Kind::Fx:
    case HarnessKind::Kind::OpenCode:
      return {"upgrade"};
    case HarnessKind::Kind::Unknown:
      break;
  }
  return {};
}

// Null means that no npm install is offered. install_agent and npm_install_arguments both decide
// by this, so they agree on which agents can be installed.
const char* npm_package(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      return kClaudeCodePackage;
    case HarnessKind::Kind::Codex:
      return kCodexPackage;
    case HarnessKind::Kind::Pi:
      return kPiPackage;
    default:
      return nullptr;
  }
}

// Clamped at zero, so a deadline already passed never gives a negative timeout. Fractions of a
// millisecond are cut off: 0.9 ms left counts as 0.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool is_bundled_codex(const fs::path& program) {
  return platform::same_path(program.native(), kChatGptBundledCodex);
}

asio::awaitable<std::optional<std::string>> fetch_text(std::string url,
                                                       std::chrono::milliseconds timeout) {
  // The caller's remaining time may shorten the fetch but not lengthen it past kFetchTimeout.
  http::HttpRequest request{.url = std::move(url),
                            .timeout = std::min<std::chrono::milliseconds>(timeout, kFetchTimeout)};
  auto response = co_await http::http_send(std::move(request));
  // A failed request and a status from 400 up look the same to the caller: no text. Together with
  // the UTF-8 test below, this keeps error pages and binary bodies away from the version parsers.
  if (!response || response->status >= 400) co_return std::nullopt;
  if (!is_valid_utf8(response->body)) co_return std::nullopt;
  co_return std::move(response->body);
}

asio::awaitable<std::optional<std::string>> fetch_version_field(std::string url,
                                                                std::chrono::milliseconds timeout) {
  auto text = co_await fetch_text(std::move(url), timeout);
  if (!text) co_return std::nullopt;
  co_return json_string_field(*text, "version");
}

struct Versions {
  std::string current;
  std::string latest;
};

// The installed and the newest version, both read before `deadline`.
asio::awaitable<std::optional<Versions>> read_agent_versions(HarnessKind harness, fs::path program,
                                                             Clock::time_point deadline) {
  runtime::Command command = agent_command(program);
  // Grok reports its installed and its newest version in one run of its own check, so it returns
  // before the switch below and needs no fetch. The others print just the installed version, and
  // the newest is fetched.
  const bool grok = harness.kind() == HarnessKind::Kind::Grok;
  if (grok) {
    grok_command_env(command, program);
    command.argv.insert(command.argv.end(), {"update", "--check", "--json"});
  } else {
    command.argv.push_back("--version");
  }
  ProgramRun run = co_await run_program(std::move(command), left_until(deadline));
  // Only a finished run is asked for, not a successful one: the exit status is not looked at, and
  // the output decides whether there is a version.
  if (!run.finished()) co_return std::nullopt;
  if (grok) {
    auto check = json::from_str<GrokUpdateCheck>(run.output.stdout_text);
    if (!check) co_return std::nullopt;
    co_return Versions{check->current_version, check->latest_version};
  }
  auto current = extract_version(utf8_lossy(run.output.stdout_text));
  if (!current) co_return std::nullopt;

  // A copy, taken before the fetches: no lock is held while waiting, and a set_agent_sources in
  // the meantime does not touch this check.
  AgentSources s = agent_sources();
  std::optional<std::string> found;
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode: {
      auto text = co_await fetch_text(
          s.claude_releases + "/claude-code-releases/" + claude_update_channel(),
          left_until(deadline));
      if (text) found = extract_version(*text);
      break;
    }
    // Asks for the registry's latest release, not for the pinned package that install_agent uses,
    // so a fresh install can be offered an update straight away.
    case HarnessKind::Kind::Codex: {
      auto version = co_await fetch_version_field(s.npm_registry + "/@openai/codex/latest",
                                                  left_until(deadline));
      if (version) found = extract_version(*version);
      break;
    }
    case HarnessKind::Kind::Pi: {
      auto version =
          co_await fetch_version_field(s.pi_site + "/api/latest-version", left_until(deadline));
      if (version) found = extract_version(*version);
      break;
    }
    case HarnessKind::Kind::Fx: {
      auto text = co_await fetch_text(s.fx_releases + "/latest.txt", left_until(deadline));
      if (text) found = extract_version(*text);
      break;
    }
    case HarnessKind::Kind::OpenCode: {
      // The package name changed with major version 2: an installed 1.9.0 is compared with
      // opencode-ai, a 2.0.1 with @opencode/cli. A version that can't be parsed is treated like 2
      // and up.
      auto installed = parse_version(*current);
      std::string package =
          installed && installed->major < 2 ? "/opencode-ai/latest" : "/@opencode/cli/latest";
      auto version = co_await fetch_version_field(s.npm_registry + package, left_until(deadline));
      if (version) found = extract_version(*version);
      break;
    }
    default:
      break;
  }
  if (!found) co_return std::nullopt;
  co_return Versions{*current, *found};
}

// The update on offer for the agent as it is found now: none when it is
// missing, is the bundled Codex, follows Fx's dev channel or is up to date;
// `unreadable` as the error when its versions cannot be read.
asio::awaitable<Result<std::optional<AgentUpdate>>> offered_update(HarnessKind harness,
                                                                   std::string unreadable) {
  // Both parameters are taken by value because an awaitable starts when it is awaited, and
  // check_agent_updates stores these in a vector first; a reference to its temporary text would
  // dangle by then.
  fs::path program = co_await resolve_agent(harness);
  // A path that is not absolute is how the lookup says "not found". That and the bundled Codex are
  // answers, not errors, and cost no program run.
  if (!program.is_absolute() || is_bundled_codex(program)) co_return std::optional<AgentUpdate>();
  if (harness.kind() == HarnessKind::Kind::Fx && fx_update_channel() == "dev") {
    co_return std::optional<AgentUpdate>();
  }
  // The 15 seconds start here, after the lookup, so a slow search for the program takes nothing
  // from them.
  auto versions = co_await read_agent_versions(harness, program, Clock::now() + kCheckTimeout);
  if (!versions) co_return std::unexpected(std::move(unreadable));
  if (!is_newer_version(versions->current, versions->latest))
    co_return std::optional<AgentUpdate>();
  co_return AgentUpdate{harness, harness_label(harness), versions->current, versions->latest};
}

// The last line of stdout + "\n" + stderr that is not blank, trimmed.
std::optional<std::string> last_output_line(const runtime::CapturedOutput& output) {
  // Stderr comes second, so any non-blank line there wins over all of stdout: "done" on stdout and
  // "no access" on stderr give "no access".
  std::string text = utf8_lossy(output.stdout_text) + "\n" + utf8_lossy(output.stderr_text);
  std::optional<std::string> last;
  size_t from = 0;
  // The last line needs no newline: its end is clamped to the text's size, and `from` then goes
  // one past that, which ends the loop. For "a\nb" it takes the values 0, 2 and 4.
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    auto line = trim_white_space(std::string_view(text).substr(from, end - from));
    if (!line.empty()) last = std::string(line);
    from = end + 1;
  }
  return last;
}

}  // namespace

std::optional<AgentSources> agent_sources_under(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view rest;
  if (base.starts_with("https://")) {
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    rest = base.substr(7);
    // An IPv6 host keeps its brackets: "[::1]:90/x" gives "[::1]". With no closing bracket, find
    // gives npos, adding 1 wraps to 0, and the empty host is refused. Other hosts end at the first
    // ':' or '/'.
    std::string_view host = rest.starts_with('[') ? rest.substr(0, rest.find(']') + 1)
                                                  : rest.substr(0, rest.find_first_of(":/"));
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.starts_with(':') || rest.starts_with('/')) return std::nullopt;
  AgentSources sources;
  const std::string root(base);
  // Only the four release hosts move under the base; the guide fields keep their defaults.
  sources.claude_releases = root + "/claude";
  sources.npm_registry = root + "/npm";
  sources.pi_site = root + "/pi";
  sources.fx_releases = root + "/fx";
  return sources;
}

// Replaces the whole value. The cell is built first, so a value set here wins over the environment
// variable even when this is the first use.
void set_agent_sources(AgentSources sources) {
  Sources& s = sources_cell();
  std::lock_guard guard(s.lock);
  s.value = std::move(sources);
}

AgentSources agent_sources() {
  Sources& s = sources_cell();
  std::lock_guard guard(s.lock);
  return s.value;
}

// The answer becomes part of a fetched URL, so the setting passes through only when it is one of
// the two known words; a missing or different one gives "latest".
std::string claude_update_channel() {
  auto channel = settings_text(".claude", "autoUpdatesChannel");
  if (channel == "stable" || channel == "latest") return *channel;
  return "latest";
}

// Handed on as it is written in the file. offered_update compares it with "dev" and treats other
// values, or none, as the normal channel.
std::optional<std::string> fx_update_channel() { return settings_text(".fx", "update_channel"); }

std::string manual_install_message(const HarnessKind& harness) {
  AgentSources s = agent_sources();
  std::string guide;
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      guide = s.claude_guide;
      break;
    case HarnessKind::Kind::Codex:
      guide = s.codex_guide;
      break;
    case HarnessKind::Kind::Pi:
      guide = s.pi_guide;
      break;
    case HarnessKind::Kind::Fx:
      guide = s.fx_guide;
      break;
    case HarnessKind::Kind::Grok:
      guide = s.grok_guide;
      break;
    case HarnessKind::Kind::OpenCode:
      guide = s.opencode_guide;
      break;
    // No guide exists for an unknown program, so this case returns at once with the shorter
    // message.
    case HarnessKind::Kind::Unknown:
      return "Nolm can't install " + std::string(harness.id());
  }
  return "Nolm can't install " + harness_label(harness) + " here. Install it yourself: " + guide;
}

asio::awaitable<std::vector<AgentUpdateCheck>> check_agent_updates() {
  std::vector<asio::awaitable<Result<std::optional<AgentUpdate>>>> tasks;
  // A check's error text is not shown anywhere.
  for (auto kind : kAgentOrder) tasks.push_back(offered_update(kind, "unreadable"));
  auto results = co_await join_all(std::move(tasks));
  std::vector<AgentUpdateCheck> checks;
  // Results carry no agent name of their own: entry i belongs to kAgentOrder[i], which relies on
  // join_all keeping the order of the tasks.
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i] || !*results[i]) continue;
    checks.push_back(AgentUpdateCheck{kAgentOrder[i], std::move(**results[i])});
  }
  co_return checks;
}

// Resolves the program, runs its update command, then ends in offered_update. An error means that
// the update failed or that the versions couldn't be read afterwards; a value means that the
// command itself succeeded.
asio::awaitable<Result<std::optional<AgentUpdate>>> update_agent(HarnessKind harness) {
  const std::string label = harness_label(harness);
  // A name outside the six is the program's path: run with no arguments
  // when absolute, else not installed.
  fs::path program = co_await resolve_agent(harness);
  if (!program.is_absolute()) co_return std::unexpected(label + " is not installed");

  runtime::Command command = agent_command(program);
  if (harness.kind() == HarnessKind::Kind::Grok) grok_command_env(command, program);
  for (auto& arg : update_arguments(harness)) command.argv.push_back(std::move(arg));
  ProgramRun run = co_await run_program(std::move(command), kLongRunTimeout);
  // Asked before the general failure below, so that running out of time gets its own message.
  if (run.end == ProgramRun::End::timed_out)
    co_return std::unexpected(label + " update took too long");
  if (!run.finished()) co_return std::unexpected(with_cause("could not run " + label, run.error));
  if (!run.output.status.success()) {
    // The program's own last words are usually the best reason to show; the fixed text is for a
    // program that failed silently.
    co_return std::unexpected(last_output_line(run.output).value_or(label + " update failed"));
  }

  // Built before `harness` is moved away on the next line. It says "updated" because the command
  // has already succeeded when the version read fails.
  std::string unreadable = label + " updated, but its new version could not be read";
  co_return co_await offered_update(std::move(harness), std::move(unreadable));
}

// With a home of /home/x, the prefix is /home/x/.local. Each element is one unquoted argument, so
// a caller that joins them into a shell line must quote them itself, as the home path may hold
// spaces.
std::optional<std::vector<std::string>> npm_install_arguments(const HarnessKind& harness,
                                                              const fs::path& home) {
  const char* package = npm_package(harness);
  if (!package) return std::nullopt;
  // The pinned package from the npm registry, with npm's own integrity
  // check, into ~/.local: its bin folder is a known tool folder, so the
  // lookup finds the program, and nothing needs root (as root a plain
  // --global would write into the system's own folders).
  return std::vector<std::string>{"install",    "--global",  "--prefix", (home / ".local").native(),
                                  "--no-audit", "--no-fund", package};
}

// Agents without a package are turned away before anything is looked up or run. One that is
// already found skips npm and goes straight to the final check.
asio::awaitable<Result<>> install_agent(HarnessKind harness) {
  if (!npm_package(harness)) co_return std::unexpected(manual_install_message(harness));
  const std::string label = harness_label(harness);
  if (!co_await harness_installed(harness)) {
    auto home = home_dir();
    if (!home)
      co_return std::unexpected(with_cause("could not install " + label, "no home directory"));
    auto npm = co_await locate_program("npm");
    // When the search finds no npm, the bare name is run all the same, and the failure of that run
    // supplies the error text.
    fs::path npm_path = npm ? *npm : fs::path("npm");
    runtime::Command command = agent_command(npm_path);
    // Never none here: npm_package, which decides it, was already tested at the top of this
    // function.
    auto args = npm_install_arguments(harness, *home);
    for (auto& arg : *args) command.argv.push_back(std::move(arg));
    ProgramRun run = co_await run_program(std::move(command), kLongRunTimeout);
    if (run.end == ProgramRun::End::timed_out)
      co_return std::unexpected(label + " install took too long");
    if (!run.finished())
      co_return std::unexpected(with_cause("could not install " + label, run.error));
    if (!run.output.status.success()) {
      co_return std::unexpected(last_output_line(run.output).value_or(label + " install failed"));
    }
  }
  // The lookup above may just have stored a miss that stands for 10 seconds, so asking
  // harness_installed again without forgetting could report a freshly installed agent as missing.
  if (!co_await recheck_agent(harness)) {
    co_return std::unexpected(label + " installed, but Nolm can't find it");
  }
  co_return Result<>{};
}

// The forgetting has to finish before the new lookup starts, or the lookup could be answered from
// the old entry. The answer is cached again afterwards.
asio::awaitable<bool> recheck_agent(HarnessKind harness) {
  co_await forget_agent(harness);
  co_return co_await harness_installed(std::move(harness));
}

}  // namespace nolm::harness
