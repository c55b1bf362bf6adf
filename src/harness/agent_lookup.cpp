/*
 * Finds the program file of each agent and answers questions that depend on it: whether it is
 * installed, which major version OpenCode has, and how to call it from a shell. Codex takes the
 * first candidate that passes a probe, whereas OpenCode probes every candidate and takes the
 * newest. resolve_agent is the common entry that the installed and off-PATH checks build on.
 * Resolving OpenCode also stores its major version in a shared atomic, so a look-up has to come
 * before that number is read.
 */
#include "harness/agent_lookup.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/shell_quote.h"
#include "base/unicode.h"
#include "harness/binpath.h"
#include "harness/program_run.h"
#include "harness/tool_command.h"
#include "harness/versions.h"
#include "platform/child_path.h"

namespace nolm::harness {

namespace {

using namespace std::chrono_literals;

// The help probe may not wait forever: a Codex that never answers would hold
// the resolution lock, and every caller behind it.
constexpr auto kHelpProbeTimeout = 10s;
// Applies to each candidate, and they are probed one after another: three silent ones can take 30
// s together.
constexpr auto kVersionProbeTimeout = 10s;

// Written by resolve_opencode and read by opencode_major. It is 0 before the first look-up and
// when no candidate was found.
std::atomic<uint64_t> remembered_opencode_major{0};

// Tells a usable Codex by its help text naming "app-server"; a run that did not finish counts as
// unsupported. The candidate's own folder and node's go into the PATH, so a launcher script that
// needs node can find it.
asio::awaitable<bool> supports_app_server(const fs::path& candidate) {
  runtime::Command command = tool_command(candidate);
  command.argv.push_back("--help");
  std::vector<fs::path> folders = {candidate.parent_path()};
  if (auto node = node_dir()) folders.push_back(*node);
  command.env.set("PATH", platform::augmented_path(folders));
  ProgramRun run = co_await run_program(std::move(command), kHelpProbeTimeout);
  if (!run.finished()) co_return false;
  co_return utf8_lossy(run.output.stdout_text).find("app-server") != std::string::npos;
}

// The file check comes first, so no process is started for a path that is missing or not
// executable.
asio::awaitable<bool> passes(const std::optional<fs::path>& candidate) {
  if (!candidate || !platform::is_executable_file(*candidate)) co_return false;
  co_return co_await supports_app_server(*candidate);
}

// Later places are looked up only when the earlier ones fail. If none passes, the bare name
// "codex" is returned, which harness_installed reads as not installed because it is not absolute.
asio::awaitable<fs::path> resolve_codex() {
  auto on_path = find_on_path("codex");
  if (co_await passes(on_path)) co_return *on_path;
  auto extra = extra_tool_dirs("codex");
  if (co_await passes(extra)) co_return *extra;
  auto stored = co_await machine_path("codex");
  if (co_await passes(stored)) co_return *stored;
  std::optional<fs::path> bundled = fs::path(kChatGptBundledCodex);
  if (co_await passes(bundled)) co_return *bundled;
  co_return fs::path("codex");
}

// A run that fails or prints no readable version gives an empty VersionTriple. The candidate stays
// in the running but loses to one with a higher version.
asio::awaitable<VersionTriple> probe_opencode_version(const fs::path& candidate) {
  runtime::Command command = tool_command(candidate);
  command.argv.push_back("--version");
  command.std_in = runtime::Stdio::null();
  ProgramRun run = co_await run_program(std::move(command), kVersionProbeTimeout);
  if (!run.finished()) co_return VersionTriple{};
  auto text = extract_version(utf8_lossy(run.output.stdout_text));
  if (!text) co_return VersionTriple{};
  co_return parse_version(*text).value_or(VersionTriple{});
}

asio::awaitable<fs::path> resolve_opencode() {
  std::vector<fs::path> candidates;
  // A program reachable through two entries is kept once, at its first position, so it is not
  // probed twice.
  auto gather = [&candidates](const fs::path& folder) {
    auto found = candidate_in(folder, "opencode");
    if (!found) return;
    for (const auto& have : candidates) {
      if (platform::same_path(have.native(), found->native())) return;
    }
    candidates.push_back(*found);
  };
  if (auto path = platform::env_var("PATH")) {
    for (const auto& entry : platform::split_path_list(*path)) {
      if (!entry.empty()) gather(entry);
    }
  }
  for (const auto& folder : platform::extra_tool_folders()) gather(folder);
  if (auto stored = co_await machine_path("opencode")) candidates.push_back(*stored);

  if (candidates.empty()) {
    remembered_opencode_major.store(0);
    co_return fs::path("opencode");
  }
  size_t chosen = 0;
  VersionTriple best{};
  for (size_t i = 0; i < candidates.size(); ++i) {
    VersionTriple version = co_await probe_opencode_version(candidates[i]);
    // The first candidate is taken whatever its version, and only a strictly newer one replaces
    // it. With 1.2.0, 2.0.1 and 2.0.1 the second is chosen, so ties go to the earlier place.
    if (i == 0 || version > best) {
      chosen = i;
      best = version;
    }
  }
  // Stored together with the choice, so the remembered major belongs to the path being returned.
  remembered_opencode_major.store(best.major);
  co_return candidates[chosen];
}

}  // namespace

asio::awaitable<fs::path> find_codex() {
  return cached_lookup(*agent_path_cache(HarnessKind::Kind::Codex), resolve_codex);
}

asio::awaitable<fs::path> find_agent_cli() {
  return cached_lookup(*agent_path_cache(HarnessKind::Kind::OpenCode), resolve_opencode);
}

uint64_t opencode_major() { return remembered_opencode_major.load(); }

// The look-up is awaited for its side effect on the remembered major, and its path is dropped.
// Major 2 gives true; 1 gives false, and so does 0 for an unknown version.
asio::awaitable<bool> opencode_v2_or_newer() {
  (void)co_await find_agent_cli();
  co_return opencode_major() > 1;
}

asio::awaitable<fs::path> resolve_agent(HarnessKind harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      co_return co_await find_claude();
    case HarnessKind::Kind::Codex:
      co_return co_await find_codex();
    case HarnessKind::Kind::Pi:
      co_return co_await find_pi();
    case HarnessKind::Kind::Fx:
      co_return co_await find_fx();
    case HarnessKind::Kind::Grok:
      co_return co_await find_grok();
    case HarnessKind::Kind::OpenCode:
      co_return co_await find_agent_cli();
    case HarnessKind::Kind::Unknown:
      break;
  }
  // There is no look-up for an unknown kind, so its id stands in as the path.
  co_return fs::path(std::string(harness.id()));
}

// Relies on the resolvers returning a bare program name when they find nothing: "codex" is
// relative, a found file's full path is absolute.
asio::awaitable<bool> harness_installed(HarnessKind harness) {
  fs::path path = co_await resolve_agent(std::move(harness));
  co_return path.is_absolute();
}

namespace {

// Whether `folder` is on the PATH this process was started with: the user's
// own shell's, as far as the server can tell.
bool on_inherited_path(const fs::path& folder) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    const auto end = rest.find(':');
    // For the last entry `end` is npos, and substr then takes all that is left.
    const std::string entry(rest.substr(0, end));
    std::error_code ec;
    // Compares the folders themselves and not their spelling, so a symbolic link to the folder
    // matches. With `ec` an entry that does not exist is no match instead of an exception.
    if (!entry.empty() && fs::equivalent(fs::path(entry), folder, ec)) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

// Gives none when the plain name is enough or there is no file to point to; otherwise the whole
// path, quoted for a shell.
asio::awaitable<std::optional<std::string>> program_off_path(const HarnessKind& harness) {
  const fs::path program = co_await resolve_agent(harness);
  std::error_code ec;
  if (!program.is_absolute() || !fs::is_regular_file(program, ec) ||
      on_inherited_path(program.parent_path()))
    co_return std::nullopt;
  co_return shell_quote(utf8_lossy(program.native()));
}

// "codex login" with the word "codex" and '/my tools/codex' gives "'/my tools/codex' login". The
// word must be followed by a space or the end, so "codexx login" stays as it is.
std::string with_program(std::string command, std::string_view word, std::string_view quoted) {
  if (word.empty() || !(command == word || command.starts_with(std::string(word) + " ")))
    return command;
  return std::string(quoted) + command.substr(word.size());
}

}  // namespace nolm::harness
