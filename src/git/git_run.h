#pragma once
// The one way git is run: a child process in a folder, without a shell, with
// its output decoded as UTF-8 (bad bytes replaced). Reads run with
// GIT_OPTIONAL_LOCKS=0, changes with nothing added, and commands that talk to
// a remote with GIT_TERMINAL_PROMPT=0 alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::git {

namespace asio = boost::asio;

using GitArgs = std::vector<std::string>;
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// run_git's default limit; the local commands (snapshots, diffs, ignore
// checks) and the plain runners below pass none.
inline constexpr std::chrono::milliseconds kLocalLimit = std::chrono::minutes(2);
// Fetches and remote queries, unless the operation says otherwise.
inline constexpr std::chrono::milliseconds kRemoteLimit = std::chrono::seconds(60);

// Argument and environment lists built outside the coroutine's own
// expression: g++ 12 cannot keep a braced list alive across a co_await.
template <class... A>
GitArgs args_of(A&&... parts) {
  GitArgs args;
  args.reserve(sizeof...(parts));
  (args.emplace_back(std::forward<A>(parts)), ...);
  return args;
}
inline GitEnv env_of(std::string name, std::string value) {
  GitEnv env;
  env.emplace_back(std::move(name), std::move(value));
  return env;
}

struct GitRun {
  bool ok = false;
  bool timed_out = false;  // the limit passed; git was killed
  std::string out;         // standard output, decoded
  std::string bytes;       // standard output as git wrote it
  std::string
      err;  // the failure text: git's trimmed stderr, "git {} failed", or why it could not start
};

// Runs git with `env` added to the inherited environment, `input` (when
// given) written to its standard input, else /dev/null. The child runs in a
// session of its own (no terminal to prompt on), and it and its helpers are
// killed when the limit (if any) passes or the caller stops waiting. With
// an input, `keep_stderr` false sends git's standard error nowhere (the
// failure text is then "git {} failed").
asio::awaitable<GitRun> run_git(const std::filesystem::path& folder, GitArgs args, GitEnv env,
                                std::optional<std::chrono::milliseconds> limit = kLocalLimit,
                                std::optional<std::string> input = std::nullopt,
                                bool keep_stderr = true);

// Standard output, or the failure text. No time limit: a large "add -A"
// takes as long as it takes.
asio::awaitable<Result<std::string>> git_run_env(const std::filesystem::path& folder, GitArgs args,
                                                 GitEnv env);
// A read: git_run_env with GIT_OPTIONAL_LOCKS=0.
asio::awaitable<Result<std::string>> git_run(const std::filesystem::path& folder, GitArgs args);
// A change: nothing added to the environment; the output is dropped.
asio::awaitable<Result<>> git_exec(const std::filesystem::path& folder, GitArgs args);
// git_run's output trimmed; none when git fails or nothing is left.
asio::awaitable<std::optional<std::string>> git_output(const std::filesystem::path& folder,
                                                       GitArgs args);
// git_run's trimmed output as an unsigned 32-bit number ("+" allowed).
asio::awaitable<std::optional<uint32_t>> git_count(const std::filesystem::path& folder,
                                                   GitArgs args);
// A command that talks to a remote: GIT_TERMINAL_PROMPT=0 alone, under `limit`
// (none: as long as git takes).
asio::awaitable<GitRun> git_remote(const std::filesystem::path& folder, GitArgs args,
                                   std::optional<std::chrono::milliseconds> limit = kRemoteLimit);

// A plain unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_count(std::string_view text);

}  // namespace nolm::git
