/*
 * Runs "git remote -v" with a limit of thirty seconds and hands back its raw text, or an error
 * naming the folder and git's complaint.
 */
#include "git/remotes.h"

#include <chrono>

#include "git/git_run.h"

namespace nolm::git {

asio::awaitable<Result<std::string>> remote_list_output(std::filesystem::path repo) {
  std::vector<std::string> args = {"remote", "-v"};
  auto run = co_await run_git(repo, std::move(args), {}, std::chrono::seconds(30));
  if (!run.ok)
    co_return std::unexpected(
        with_cause("could not list the remotes of " + repo.string(), run.err));
  co_return std::move(run.out);
}

}  // namespace nolm::git
