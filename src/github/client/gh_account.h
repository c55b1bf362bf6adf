#pragma once
// gh itself: the account it is signed in with and whether that account may
// merge in a repository (remembered for ten minutes), looking for gh again,
// and installing it with Homebrew where there is one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "git/pr_records.h"

namespace nolm::runtime {
class Clock;
}

namespace nolm::github {

namespace asio = boost::asio;

// A stored answer is used while its age in whole seconds is at most 599.
inline constexpr std::chrono::seconds kMergeAccessMemory{600};

// true, false, or none for permissions that are no JSON object.
std::optional<bool> can_merge_from_permissions(std::string_view text);

// (host, "repos/{owner}/{name}") of "host/owner/name"; no host otherwise.
std::pair<std::optional<std::string>, std::string> repo_api_path(std::string_view repo);

// Never fails: what is unknown is none.
asio::awaitable<git::MergeAccess> merge_access(std::string location, runtime::Clock& clock);

// Forgets where gh is, the merge permissions and the issue side's gh
// memories; then whether gh is found.
asio::awaitable<bool> recheck_gh();

struct BrewInstall {
  std::vector<std::filesystem::path> brews;
  std::chrono::milliseconds limit = std::chrono::seconds(600);
  // Homebrew's chatter beyond this ends its run.
  std::size_t max_output = std::size_t{16} << 20;
};
// "/opt/homebrew/bin/brew", then "/usr/local/bin/brew".
BrewInstall homebrew();

// True at once when gh is found; else Homebrew's "install gh" and a
// re-check. Fails with "no-brew", "could not run brew: {}", "GitHub CLI
// install took too long", Homebrew's last error line, or "GitHub CLI install
// failed".
asio::awaitable<Result<bool>> install_gh(BrewInstall brew);

}  // namespace nolm::github
