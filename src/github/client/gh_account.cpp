/*
 * Asks the gh command which login is signed in and whether it may merge in a repository, and gets
 * gh installed when it cannot be found. merge_access turns a location into a repository text, asks
 * gh for the login, and looks in a map shared by the whole process before it asks for the
 * permissions. recheck_gh empties that map along with the other remembered gh state, and
 * install_gh ends in it, so that a fresh install is noticed at once.
 */
#include "github/client/gh_account.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "git/git_readers.h"
#include "github/gh/gh_run.h"
#include "harness/binpath.h"
#include "issues/github_issues.h"
#include "runtime/async_mutex.h"
#include "runtime/child_process.h"
#include "runtime/clock.h"

namespace nolm::github {
namespace {

namespace fs = std::filesystem;

// Holds definite answers alone: merge_access returns before storing when the permission is
// unknown, so a plain bool is enough.
struct Remembered {
  std::chrono::system_clock::time_point at;
  bool may_merge = false;
};

// Keyed by login, "\n" and the repository text; the lock is never held
// while gh runs.
struct MergeMemory {
  runtime::AsyncMutex lock;
  std::map<std::string, Remembered> entries;
};

// Created on first use and never freed, so a coroutine still running at exit cannot meet a
// destroyed lock or map.
MergeMemory& merge_memory() {
  static auto* memory = new MergeMemory();
  return *memory;
}

// Built outside the coroutines: g++ 12 miscompiles a braced list of
// literals in a coroutine's frame.
std::vector<std::string> gh_api(std::string path, std::string jq,
                                const std::optional<std::string>& host) {
  std::vector<std::string> args = {"api", std::move(path), "--jq", std::move(jq)};
  if (host) {
    args.push_back("--hostname");
    args.push_back(*host);
  }
  return args;
}

}  // namespace

// {"push":false,"admin":true} gives true and {} gives false, while null parses but is no object
// and so gives none.
std::optional<bool> can_merge_from_permissions(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(trim_white_space(text));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"push", "maintain", "admin"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

std::pair<std::optional<std::string>, std::string> repo_api_path(std::string_view repo) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t slash = repo.find('/', at);
    // With no further slash, npos as the length takes the rest. Empty pieces are kept, so "a/b"
    // makes two pieces and "host/a/b" three, the one count that carries a host.
    parts.push_back(repo.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() == 3) {
    return {std::string(parts[0]), "repos/" + std::string(parts[1]) + "/" + std::string(parts[2])};
  }
  return {std::nullopt, "repos/" + std::string(repo)};
}

asio::awaitable<git::MergeAccess> merge_access(std::string location, runtime::Clock& clock) {
  std::string repo;
  if (auto reference = strip_github_prefix(location)) {
    repo = std::move(*reference);
  } else {
    auto name = co_await gh_repo_name(location);
    if (!name) co_return git::MergeAccess{};
    repo = name->owner + "/" + name->name;
  }
  const std::string at = "github:" + repo;
  auto [host, path] = repo_api_path(repo);

  // The login is asked for on every call, even when the permission is remembered: it is part of
  // the key, so after a change of account the other account's answer is not reused.
  auto login_out = co_await run_gh(at, gh_api("user", ".login", host));
  if (!login_out) co_return git::MergeAccess{};
  std::string login(trim_white_space(*login_out));
  if (login.empty()) co_return git::MergeAccess{};

  MergeMemory& memory = merge_memory();
  const std::string key = login + "\n" + repo;
  {
    // The lock is released at the end of this block. Two callers that both find nothing will both
    // ask gh, and the later one overwrites the entry.
    auto held = co_await memory.lock.lock();
    if (auto it = memory.entries.find(key); it != memory.entries.end()) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - it->second.at);
      if (age < kMergeAccessMemory) co_return git::MergeAccess{login, it->second.may_merge};
    }
  }

  auto permissions = co_await run_gh(at, gh_api(path, ".permissions", host));
  std::optional<bool> may_merge;
  if (!permissions) {
    // A 404 counts as a definite no and is remembered like one. Other failures leave the
    // permission unknown and unstored, so the next call asks again.
    if (permissions.error().text.find("HTTP 404") == std::string::npos)
      co_return git::MergeAccess{login, std::nullopt};
    may_merge = false;
  } else {
    may_merge = can_merge_from_permissions(*permissions);
    if (!may_merge) co_return git::MergeAccess{login, std::nullopt};
  }
  auto held = co_await memory.lock.lock();
  memory.entries[key] = Remembered{clock.now(), *may_merge};
  co_return git::MergeAccess{login, may_merge};
}

BrewInstall homebrew() {
  BrewInstall brew;
  brew.brews = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
  return brew;
}

// Forgetting must come before find_gh, or the search could answer from the old memory.
asio::awaitable<bool> recheck_gh() {
  harness::forget_gh();
  {
    MergeMemory& memory = merge_memory();
    auto held = co_await memory.lock.lock();
    memory.entries.clear();
  }
  issues::forget_github_caches();
  co_return (co_await harness::find_gh()).has_value();
}

asio::awaitable<Result<bool>> install_gh(BrewInstall brew) {
  if (co_await harness::find_gh()) co_return true;
  std::optional<fs::path> found;
  for (const fs::path& candidate : brew.brews) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present whatever it points to, and
    // an error reads as absent instead of throwing.
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      found = candidate;
      break;
    }
  }
  if (!found) co_return std::unexpected("no-brew");

  runtime::Command command;
  command.argv = {found->string(), "install", "gh"};
  command.env = runtime::Environment::current();
  command.env.set("HOMEBREW_NO_AUTO_UPDATE", "1");
  // With no input to wait for, a question from brew meets end of file instead of hanging until the
  // limit.
  command.std_in = runtime::Stdio::null();
  // A group of its own: the limit ends brew and the downloads it started.
  command.group = runtime::ProcessGroup::new_group;
  auto ran = co_await runtime::capture_output(std::move(command), brew.limit, brew.max_output);
  if (!ran) {
    const runtime::RunFailure& error = ran.error();
    if (error.kind == runtime::RunFailure::Kind::timed_out)
      co_return std::unexpected("GitHub CLI install took too long");
    co_return std::unexpected("could not run brew: " + error.reason());
  }
  if (!ran->status.success()) {
    auto lines = git::nonblank_lines(ran->stderr_text);
    if (lines.empty()) co_return std::unexpected("GitHub CLI install failed");
    co_return std::unexpected(std::move(lines.back()));
  }
  // Brew's success is not the answer in itself: the result can still be false when gh is not found
  // afterwards.
  co_return co_await recheck_gh();
}

}  // namespace nolm::github
