/*
 * Prepares the starting point of a session's worktree: it finds or fetches the wanted ref,
 * resolves it to a commit and runs "git worktree add" there. Both add functions check the folder
 * name and the branch name before those reach a path or a git argument. The helpers take
 * references and are awaited at once, while the caller's frame still holds the values; the
 * exported coroutines take their arguments by value, so they own them across suspensions.
 */
#include "git/worktree_starts.h"

#include <sstream>
#include <system_error>

#include "base/unicode.h"
#include "base/uuid.h"
#include "git/git_run.h"
#include "git/remote_urls.h"
#include "git/repo_queries.h"
#include "git/worktrees.h"

namespace nolm::git {

namespace {

// Without a newline find gives npos, and substr then takes the whole text.
std::string first_line(const std::string& text) {
  return std::string(trim_white_space(text.substr(0, text.find('\n'))));
}

// "origin/<branch>" from refs/remotes/origin/HEAD.
asio::awaitable<std::optional<std::string>> origin_head(const fs::path& project) {
  std::vector<std::string> args = {"symbolic-ref", "--quiet", "--short",
                                   "refs/remotes/origin/HEAD"};
  auto run = co_await run_git(project, std::move(args), {});
  if (!run.ok) co_return std::nullopt;
  std::string name = first_line(run.out);
  if (name.empty()) co_return std::nullopt;
  co_return name;
}

// Whether some worktree of the project has the branch checked out.
asio::awaitable<bool> checked_out_elsewhere(const fs::path& project, const std::string& branch) {
  std::vector<std::string> args = {"worktree", "list", "--porcelain"};
  auto run = co_await run_git(project, std::move(args), {});
  if (!run.ok) co_return false;
  // The porcelain listing writes a checked-out branch as its full ref on a line of its own.
  // Comparing whole lines keeps "main" from matching "main2".
  const std::string wanted = "branch refs/heads/" + branch;
  for (const auto& line : nonblank_lines(run.out)) {
    if (line == wanted) co_return true;
  }
  co_return false;
}

// The first remote (sorted) with the branch, as "<remote>/<branch>".
asio::awaitable<std::optional<std::string>> remote_branch(const fs::path& project,
                                                          const std::string& branch) {
  std::vector<std::string> args = {"for-each-ref", "--format=%(refname:short)", "--end-of-options",
                                   "refs/remotes/"};
  auto run = co_await run_git(project, std::move(args), {});
  if (!run.ok) co_return std::nullopt;
  for (const auto& ref : nonblank_lines(run.out)) {
    auto slash = ref.find('/');
    // Only the first slash separates the remote, so "origin/feature/x" matches the branch
    // "feature/x".
    if (slash != std::string::npos && ref.substr(slash + 1) == branch) co_return ref;
  }
  co_return std::nullopt;
}

// A leading '-' is refused because git could read the name as an option where it stands as a plain
// argument. The empty test must stay ahead of front(), which is undefined on an empty string.
asio::awaitable<bool> is_branch_name(const fs::path& project, const std::string& branch) {
  std::vector<std::string> args = {"check-ref-format", "--branch", branch};
  auto run = co_await run_git(project, std::move(args), {});
  co_return run.ok && !branch.empty() && branch.front() != '-';
}

}  // namespace

asio::awaitable<bool> is_origin_default_branch(fs::path project, std::string branch) {
  auto head = co_await origin_head(project);
  co_return head&&* head == "origin/" + branch;
}

asio::awaitable<std::optional<std::string>> fetch_origin_default(fs::path project) {
  auto head = co_await origin_head(project);
  if (!head) co_return std::nullopt;
  // The fetch wants the branch as origin knows it: "origin/main" becomes "main".
  std::string branch = head->substr(std::string_view("origin/").size());
  std::vector<std::string> args = {"fetch", "--no-tags", "--end-of-options", "origin", branch};
  (void)co_await git_remote(project, std::move(args), std::chrono::seconds(20));
  co_return head;
}

// Prefers a local branch and looks at the remotes only when there is none. The answer is true only
// for a detached worktree; both ways of checking out the branch itself answer false.
asio::awaitable<Result<bool>> add_worktree_for_branch(fs::path project, std::string name,
                                                      std::string branch) {
  if (!is_valid_worktree_name(name))
    co_return std::unexpected("'" + name + "' is not a usable worktree name");
  const std::string missing =
      "there is no branch " + branch + " in " + project.string() + " or on its remote";
  // This must come before the "worktree add" calls below, which pass the branch without
  // "--end-of-options".
  if (!co_await is_branch_name(project, branch)) co_return std::unexpected(missing);
  const auto folder = claude_worktrees_dir(project, name).string();
  // The full ref keeps a tag or commit of the same name from being taken for the branch.
  auto local = co_await resolve_commit(project, "refs/heads/" + branch);
  if (local) {
    const bool detached = co_await checked_out_elsewhere(project, branch);
    std::vector<std::string> args = {"worktree", "add"};
    // Git refuses to check out one branch in two worktrees, so the second one gets the branch's
    // commit instead.
    if (detached) {
      args.insert(args.end(), {"--detach", folder, *local});
    } else {
      args.insert(args.end(), {folder, branch});
    }
    auto made = co_await run_git(project, std::move(args), {});
    if (!made.ok) co_return std::unexpected(made.err);
    co_return detached;
  }
  auto remote = co_await remote_branch(project, branch);
  if (!remote) co_return std::unexpected(missing);
  auto tip = co_await resolve_commit(project, "refs/remotes/" + *remote);
  if (!tip) co_return std::unexpected(missing);
  // -b creates the local branch and fails if it exists. Starting from a commit id sets no
  // upstream, which is why a separate command sets it afterwards; its result is ignored, since the
  // worktree is already usable without it.
  std::vector<std::string> args = {"worktree", "add", "-b", branch, folder, *tip};
  auto made = co_await run_git(project, std::move(args), {});
  if (!made.ok) co_return std::unexpected(made.err);
  std::vector<std::string> track = {"branch", "--set-upstream-to=" + *remote, "--end-of-options",
                                    branch};
  (void)co_await run_git(project, std::move(track), {});
  co_return false;
}

asio::awaitable<Result<std::string>> add_worktree_for_pull_request(PrHead head, fs::path project,
                                                                   std::string name) {
  if (!is_valid_worktree_name(name))
    co_return std::unexpected("'" + name + "' is not a usable worktree name");
  if (!co_await is_branch_name(project, head.branch))
    co_return std::unexpected("'" + head.branch + "' is not a branch name");
  auto listed = co_await git_run(project, args_of("remote", "-v"));
  std::optional<std::string> remote;
  if (listed) {
    // Each line holds the remote's name, its address and "(fetch)" or "(push)". Reading two words
    // drops the last part, and the first remote whose address gives the wanted repository wins.
    for (const auto& line : nonblank_lines(*listed)) {
      std::istringstream in(line);
      std::string remote_name, address;
      in >> remote_name >> address;
      if (repo_slug_from_remote(address) == head.repo) {
        remote = remote_name;
        break;
      }
    }
  }
  if (!remote) {
    co_return std::unexpected("no remote in " + project.string() + " points at " + head.repo +
                              " — add one (git remote add upstream <its url>), then start the "
                              "task again");
  }
  const std::string tracking = "refs/remotes/" + *remote + "/" + head.branch;
  // The explicit refspec writes the remote-tracking ref whatever the remote's own fetch settings
  // are, and "+" accepts a branch whose history was rewritten. For remote "origin" and branch
  // "fix" it is "+refs/heads/fix:refs/remotes/origin/fix".
  std::vector<std::string> fetch = {"fetch", "--no-tags", "--end-of-options", *remote,
                                    "+refs/heads/" + head.branch + ":" + tracking};
  auto fetched = co_await git_remote(project, std::move(fetch));
  if (!fetched.ok) {
    // No limit is passed to the fetch above, so the time in this text has to match the default of
    // git_remote.
    if (fetched.timed_out) {
      co_return std::unexpected("fetching " + head.branch + " from " + *remote +
                                " took over 60s; check that remote, then try again");
    }
    co_return std::unexpected(fetched.err);
  }
  auto tip = co_await resolve_commit(project, tracking);
  if (!tip) co_return std::unexpected("there is no branch " + head.branch + " on " + *remote);
  const auto folder = claude_worktrees_dir(project, name).string();
  // -B creates the branch, or moves an existing local one of that name to the fetched tip.
  std::vector<std::string> add = {"worktree", "add", "-B", head.branch, folder, *tip};
  auto made = co_await run_git(project, std::move(add), {});
  if (!made.ok) co_return std::unexpected(made.err);
  co_return head.branch;
}

// Answers the commit rather than the ref, so the value stays the same when HEAD moves later.
asio::awaitable<std::optional<std::string>> head_commit(fs::path folder) {
  co_return co_await resolve_commit(folder, "HEAD");
}

}  // namespace nolm::git
