/*
 * Runs the gh program for a location and turns the outcome into text or a failure with a kind.
 * run_gh finds gh, picks the folder to run in, sets up the environment and sorts the ways a run
 * can end. gh_repo_name answers from the reference text or from a process-wide map, and runs gh
 * through run_gh only when both have no answer. The map is shared by all callers behind an async
 * lock, which is taken once to look up and again to store.
 */
#include "github/gh/gh_run.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/unicode.h"
#include "git/git_readers.h"
#include "harness/binpath.h"
#include "runtime/async_mutex.h"
#include "runtime/child_process.h"

namespace nolm::github {
namespace {

namespace fs = std::filesystem;

// Whole seconds are shown as seconds: 2000 ms gives "2 s", while 1500 ms stays "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

GhFailure no_answer(std::chrono::milliseconds limit) {
  return {.kind = GhFailure::Kind::no_answer,
          .text = "gh gave no answer within " + limit_text(limit)};
}

std::unexpected<GhFailure> failed(std::string text) {
  return std::unexpected(GhFailure{.text = std::move(text)});
}

// Exact multiples of 1 MiB are shortened: 67108864 gives "64 MiB", while 1572864 (one and a half)
// stays "1572864 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The location's repository names, guarded by the lock beside them, which
// is never held while gh runs.
struct RepoNames {
  runtime::AsyncMutex lock;
  std::map<std::string, RepoName> names;
};

// Created on first use and not deleted, so a coroutine still alive while the process exits does
// not meet a destroyed lock or map.
RepoNames& repo_names() {
  static auto* names = new RepoNames();
  return *names;
}

}  // namespace

asio::awaitable<void> forget_repo_names_for_tests() {
  RepoNames& memory = repo_names();
  auto held = co_await memory.lock.lock();
  memory.names.clear();
}

// "/github:owner/name" gives "owner/name". "github:name" has no "/" after the prefix, so it gives
// none and callers treat it as a folder path.
std::optional<std::string> strip_github_prefix(std::string_view location) {
  if (location.starts_with('/')) location.remove_prefix(1);
  constexpr std::string_view kPrefix = "github:";
  if (!location.starts_with(kPrefix)) return std::nullopt;
  location.remove_prefix(kPrefix.size());
  if (location.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(location);
}

Result<std::string> gh_home_dir() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // getpwuid_r returns 0 with `found` null when the account has no entry, so both are tested.
    // pw_dir points into `buffer`, which is why the text is copied into `home` inside this block.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::unexpected("no home directory");
  if (!is_valid_utf8(home)) return std::unexpected("home directory is not UTF-8");
  return home;
}

asio::awaitable<GhResult<std::string>> run_gh(std::string location, std::vector<std::string> args,
                                              std::optional<std::chrono::milliseconds> limit,
                                              std::size_t max_output) {
  auto gh = co_await harness::find_gh();
  if (!gh) {
    co_return std::unexpected(
        GhFailure{.kind = GhFailure::Kind::not_found, .text = std::string(kGhNotFound)});
  }
  std::string folder = location;
  if (auto repo = strip_github_prefix(location)) {
    // {"pr", "list"} becomes {"pr", "list", "--repo", "owner/name"}. With another first argument
    // the reference changes only the folder, so the arguments must name the repository themselves.
    if (!args.empty() && args.front() == "pr") {
      args.push_back("--repo");
      args.push_back(std::move(*repo));
    }
    auto home = gh_home_dir();
    if (!home) co_return failed(std::move(home).error());
    folder = std::move(*home);
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) co_return failed(folder + " no longer exists.");

  runtime::Command command;
  command.argv = {gh->string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = runtime::Environment::current();
  // Git started by gh then skips optional locks, such as the one for refreshing the index, and
  // does not get in the way of the user's own git commands. Prompts are off because standard input
  // is empty and nobody could answer.
  command.env.set("GIT_OPTIONAL_LOCKS", "0");
  command.env.set("GH_PROMPT_DISABLED", "1");
  command.env.set("GH_NO_UPDATE_NOTIFIER", "1");
  command.cwd = folder;
  command.std_in = runtime::Stdio::null();
  // A session of its own: the limit, the cap and a caller that gives up
  // (kill on drop) end gh and whatever it started.
  command.group = runtime::ProcessGroup::new_session;
  auto captured = co_await runtime::capture_output(std::move(command), limit, max_output);
  if (!captured) {
    const runtime::RunFailure& error = captured.error();
    if (error.kind == runtime::RunFailure::Kind::not_started)
      co_return failed("could not run gh: " + error.cause);
    // The test of `limit` guards the dereference; without a limit a timeout falls through to the
    // general message below.
    if (error.kind == runtime::RunFailure::Kind::timed_out && limit)
      co_return std::unexpected(no_answer(*limit));
    if (error.kind == runtime::RunFailure::Kind::output_cap)
      co_return failed("gh wrote more than " + size_text(max_output));
    co_return failed("could not run gh: " + error.text);
  }
  // gh ran but reported failure, so its standard error explains why and its standard output is
  // dropped.
  if (!captured->status.success()) {
    co_return failed(git::gh_error_text(utf8_lossy(captured->stderr_text)));
  }
  co_return utf8_lossy(captured->stdout_text);
}

asio::awaitable<GhResult<RepoName>> gh_repo_name(std::string location,
                                                 std::optional<std::chrono::milliseconds> limit) {
  if (auto repo = strip_github_prefix(location)) {
    // The "/" is certain to be there, because strip_github_prefix gives none for text without one.
    size_t slash = repo->find('/');
    co_return RepoName{repo->substr(0, slash), repo->substr(slash + 1)};
  }
  RepoNames& memory = repo_names();
  {
    // `held` ends with this block, so the lock is free while gh runs. Two callers that both miss
    // the name each ask gh, and the later one overwrites the entry.
    auto held = co_await memory.lock.lock();
    if (auto it = memory.names.find(location); it != memory.names.end()) co_return it->second;
  }
  std::vector<std::string> args = {"repo",          "view", "--json",
                                   "nameWithOwner", "-q",   ".nameWithOwner"};
  auto out_or = co_await run_gh(location, std::move(args), limit);
  auto out = CO_TRY(std::move(out_or));
  // gh ends its output with a newline, which would otherwise become part of the name.
  std::string text(trim_white_space(out));
  size_t slash = text.find('/');
  if (slash == std::string::npos) {
    co_return failed("could not read the repository name from " + text);
  }
  RepoName name{text.substr(0, slash), text.substr(slash + 1)};
  // Reached only on success, so a failed look-up is not remembered and the next call asks gh
  // again. The key is the location as written: two spellings of one folder are two entries.
  auto held = co_await memory.lock.lock();
  memory.names[location] = name;
  co_return name;
}

}  // namespace nolm::github
