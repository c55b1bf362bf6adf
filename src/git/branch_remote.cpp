/*
 * Picks one remote for a branch by asking git up to three questions in turn: the configured
 * remote, the list of remotes, then the remote-tracking refs. A question is asked only when the
 * earlier ones settled nothing, and a failed git command yields none.
 */
#include "git/branch_remote.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "base/unicode.h"
#include "git/git_run.h"

namespace nolm::git {

namespace {

// Git's standard output when it exits 0; none otherwise.
asio::awaitable<std::optional<std::string>> git_output(const std::filesystem::path& folder,
                                                       std::vector<std::string> args) {
  auto run = co_await run_git(folder, std::move(args), {}, std::chrono::seconds(30));
  if (!run.ok) co_return std::nullopt;
  co_return std::move(run.out);
}

}  // namespace

asio::awaitable<std::optional<std::string>> branch_remote(std::filesystem::path folder,
                                                          std::string branch) {
  // An unset key makes git exit 1, which counts as no configured remote.
  std::vector<std::string> config_args = {"config", "--get", "branch." + branch + ".remote"};
  auto configured = co_await git_output(folder, std::move(config_args));
  if (configured) {
    std::string remote(trim_white_space(*configured));
    // Git writes "." for a branch that tracks another local branch, so it names no remote.
    if (!remote.empty() && remote != ".") co_return remote;
  }
  std::vector<std::string> remote_args = {"remote"};
  auto listed = co_await git_output(folder, std::move(remote_args));
  if (!listed) co_return std::nullopt;
  auto remotes = output_lines(*listed);
  if (remotes.empty()) co_return std::nullopt;
  // Both choices below follow this order: with "fork" and "origin" both tracking the branch,
  // "fork" wins however git listed them.
  std::ranges::sort(remotes);
  std::vector<std::string> ref_args = {"for-each-ref", "--format=%(refname)", "refs/remotes/"};
  auto refs = co_await git_output(folder, std::move(ref_args));
  // Failing to list the refs is not fatal; the first remote still answers.
  if (refs) {
    auto lines = output_lines(*refs);
    std::set<std::string> tracking(lines.begin(), lines.end());
    for (const auto& remote : remotes) {
      if (tracking.contains("refs/remotes/" + remote + "/" + branch)) co_return remote;
    }
  }
  co_return remotes.front();
}

}  // namespace nolm::git
