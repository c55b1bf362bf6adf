#pragma once
// gh for a location: a folder holding a working copy, or a repository
// reference "github:owner/name" (one leading "/" allowed). Every gh run of
// the program goes through run_gh; gh_repo_name remembers the owner and name
// of each folder's repository for the life of the process.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/failure.h"
#include "base/result.h"

namespace nolm::github {

namespace asio = boost::asio;

// The most gh may write on one stream; a branch's pull requests with every
// comment stay far below it.
inline constexpr std::size_t kGhOutputCap = std::size_t{64} << 20;

inline constexpr std::string_view kGhNotFound = "GitHub CLI (gh) not found.";

// What of run_gh's failures callers tell apart.
enum class GhFailureKind { other, not_found, no_answer };
using GhFailure = Failure<GhFailureKind>;
template <typename T>
using GhResult = std::expected<T, GhFailure>;

// The text after "github:" of a repository reference (owner and name, or
// host, owner and name, joined by "/"); none for a folder path.
std::optional<std::string> strip_github_prefix(std::string_view location);

// gh with `args` for the location: in the folder, or for a reference in the
// home directory with "--repo" and owner/name after a first argument "pr".
// gh's environment is the program's with GIT_OPTIONAL_LOCKS=0,
// GH_PROMPT_DISABLED=1 and GH_NO_UPDATE_NOTIFIER=1; standard input is empty.
// Gives gh's standard output (invalid UTF-8 replaced) or a failure:
// not_found "GitHub CLI (gh) not found."; no_answer "gh gave no answer
// within {limit}"; or "no home directory", "home directory is not UTF-8",
// "{folder} no longer exists.", "could not run gh: {}", the output cap
// passed, or gh's trimmed standard error. gh runs in a process group of its
// own that is killed at the limit and when the caller gives up. With no
// limit gh is waited for until it exits.
asio::awaitable<GhResult<std::string>> run_gh(
    std::string location, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt,
    std::size_t max_output = kGhOutputCap);

struct RepoName {
  std::string owner;
  std::string name;
  friend bool operator==(const RepoName&, const RepoName&) = default;
};

// Owner and name of the location's repository: a reference split at its
// first "/"; a folder asked of gh once and remembered.
// Tests: forgets the remembered names.
asio::awaitable<void> forget_repo_names_for_tests();

asio::awaitable<GhResult<RepoName>> gh_repo_name(
    std::string location, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The user's home directory: HOME, else the account's; "no home directory"
// or "home directory is not UTF-8".
Result<std::string> gh_home_dir();

}  // namespace nolm::github
