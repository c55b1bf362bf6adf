/*
 * Tests a folder with a blocking stat run away from the coroutine, and words the git advice for a
 * detached worktree.
 */
#include "engine/folder_check.h"

#include <sys/stat.h>

#include "git/repo_queries.h"
#include "runtime/blocking.h"

namespace nolm::engine {

asio::awaitable<Result<>> require_folder(std::string path, std::string label) {
  // Capturing by reference works because `path` lives in this coroutine's frame, which waits for
  // the job to finish.
  auto is_directory = [&path] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  auto checked = co_await runtime::spawn_blocking(is_directory);
  // `checked` tells whether the job ran and `*checked` what it found; either failing gives the
  // same text.
  if (checked && *checked) co_return Result<>{};
  co_return std::unexpected(label + " " + path +
                            " no longer exists. Restore it, or remove the project from Nolm.");
}

asio::awaitable<std::string> detached_branch_note(std::string folder, std::string branch) {
  auto remote = co_await git::remote_for_branch(folder, branch);
  std::string lead =
      "Another tree has " + branch + " checked out, so this one is detached at its tip. ";
  if (!remote) co_return lead + "Commit here; this repository has no remote to push to.";
  co_return lead + "Commit here and push with `git push " + *remote + " HEAD:refs/heads/" + branch +
      "`. If the push is refused, fetch and rebase onto " + *remote + "/" + branch + " first.";
}

}  // namespace nolm::engine
