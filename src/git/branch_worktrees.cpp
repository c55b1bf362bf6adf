/*
 * Turns branch names, pull request branches and revisions into things a worktree can start from,
 * and adds the worktree. Names are checked before they enter a refspec, remote refs are fetched
 * into named local refs, and the start point is then chosen by comparing those refs with the local
 * branch. The plain branch path first tries the pull request path and falls back to the local
 * branch when that fails in a way the local copy can make up for. A branch already checked out
 * elsewhere gets a detached worktree.
 */
#include "git/branch_worktrees.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/uuid.h"
#include "git/git_run.h"
#include "git/remote_urls.h"
#include "git/repo_queries.h"
#include "git/worktrees.h"

namespace nolm::git {

namespace {

// Rounds up, so a short limit is never reported as 0: 1500 ms gives (1500 + 999) / 1000 = 2.
std::string seconds_of(milliseconds limit) { return std::to_string((limit.count() + 999) / 1000); }

bool is_object_id(std::string_view text) {
  // The range runs from git's shortest abbreviation, 4 digits, to a full SHA-256 id, 64. The cast
  // is needed because isxdigit is undefined for negative char values.
  return text.size() >= 4 && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

asio::awaitable<bool> succeeds(const fs::path& repo, GitArgs args) {
  co_return (co_await git_run(repo, std::move(args))).has_value();
}

// "git worktree add" and the arguments after it; a worktree made is kept out
// of the project's status.
asio::awaitable<Result<>> worktree_add(const fs::path& repo, GitArgs args) {
  // Callers pass only what follows the subcommand, options first: "--detach", path, ref becomes
  // "worktree add --detach" path ref.
  args.insert(args.begin(), {"worktree", "add"});
  auto added = co_await git_exec(repo, std::move(args));
  if (added) co_await exclude_worktrees_folder(repo);
  co_return added;
}

}  // namespace

asio::awaitable<bool> is_branch_name(const fs::path& repo, const std::string& branch) {
  // A leading dash is refused here, before git could read the name as an option.
  if (branch.empty() || branch.front() == '-') co_return false;
  co_return (co_await git_run(repo, args_of("check-ref-format", "--branch", branch))).has_value();
}

asio::awaitable<std::optional<std::string>> refresh_default_base(fs::path repo,
                                                                 milliseconds limit) {
  auto base = co_await default_branch(repo);
  // Only a base on origin is refreshed; a local one, or none, is returned as it is. The prefix is
  // 7 characters, so "origin/main" leaves "main".
  if (!base || !base->starts_with("origin/")) co_return base;
  const std::string branch = base->substr(7);
  auto fetched =
      co_await git_remote(repo,
                          args_of("fetch", "-q", "--no-tags", "--end-of-options", "origin",
                                  "+refs/heads/" + branch + ":refs/remotes/origin/" + branch),
                          limit);
  // A failed fetch is logged and no more: the base is still returned, and work starts from the
  // commit last fetched.
  if (fetched.timed_out) {
    log_line("[fetch] " + log_safe(*base) + " in " + log_safe(repo.string()) +
             " timed out, starting from it as last fetched");
  } else if (!fetched.ok) {
    log_line("[fetch] " + log_safe(*base) + " in " + log_safe(repo.string()) +
             ", starting from it as last fetched: " + log_safe(fetched.err));
  }
  co_return base;
}

asio::awaitable<bool> resolve_base_ref(fs::path repo, std::string name, milliseconds limit) {
  if (!co_await is_branch_name(repo, name)) co_return false;
  // The local branch and the remote-tracking refs are tried first, since they answer without
  // contacting a remote.
  if (co_await resolve_commit(repo, "refs/heads/" + name)) co_return true;
  auto remotes = co_await git_run(repo, args_of("remote"));
  for (const auto& remote : remotes ? nonblank_lines(*remotes) : std::vector<std::string>{}) {
    if (co_await resolve_commit(repo, "refs/remotes/" + remote + "/" + name)) co_return true;
  }
  if (co_await resolve_commit(repo, name)) co_return false;  // a tag or a commit, no branch
  auto remote = co_await remote_for_branch(repo, name);
  if (!remote) co_return false;
  // With --exit-code, ls-remote fails when no ref matches, so success means the branch exists
  // there. Nothing is fetched.
  auto listed = co_await git_remote(repo,
                                    args_of("ls-remote", "--exit-code", "--heads",
                                            "--end-of-options", *remote, "refs/heads/" + name),
                                    limit);
  co_return listed.ok;
}

asio::awaitable<Result<std::string>> ensure_commit(fs::path repo, std::string revision) {
  // A revision already present is returned as given, while a fetched one is returned as its commit
  // id.
  if (co_await resolve_commit(repo, revision)) co_return revision;
  // The revision comes from another machine and goes into a refspec: only an
  // object id or a ref name, never an option or a second refspec.
  const bool name_ok =
      !revision.empty() && revision.front() != '-' &&
      (is_object_id(revision) ||
       co_await succeeds(repo, args_of("check-ref-format", "--allow-onelevel", revision)));
  if (!name_ok) co_return std::unexpected(revision + " is not a commit id or a ref name");
  // A fresh ref for each call keeps simultaneous fetches from overwriting each other's result. It
  // is deleted on failure as well as on success.
  const std::string temp = "refs/nolm/fetch/" + to_string(new_uuid_v7());
  const std::string refused =
      "could not fetch " + revision + " from origin — push it, then try again";
  auto fetched = co_await git_remote(repo,
                                     args_of("fetch", "-q", "--no-tags", "--end-of-options",
                                             "origin", "+" + revision + ":" + temp),
                                     std::nullopt);
  if (!fetched.ok) {
    (void)co_await git_run(repo, args_of("update-ref", "-d", temp));
    co_return std::unexpected(with_cause(refused, fetched.err));
  }
  // Must come before the temporary ref is deleted, as the name resolves to nothing afterwards.
  auto commit = co_await resolve_commit(repo, temp);
  (void)co_await git_run(repo, args_of("update-ref", "-d", temp));
  if (!commit)
    co_return std::unexpected("fetched " + revision + " from origin, but it names no commit");
  co_return *commit;
}

asio::awaitable<Result<BranchWorktree>> add_pr_worktree(fs::path repo, std::string name,
                                                        BranchSource source, milliseconds limit) {
  const std::string& b = source.branch;
  auto path = CO_TRY(worktree_path(repo, name));
  // The branch goes into a refspec: refused unless it is a plain branch name.
  if (!co_await is_branch_name(repo, b)) co_return std::unexpected(b + " is not a branch name");
  auto remote = co_await remote_for_repo(repo, source.repo);
  if (!remote)
    co_return std::unexpected(
        "no remote in " + repo.string() + " points at " + source.repo +
        " — add one (git remote add upstream <its url>), then start the task again");
  const std::string& r = *remote;
  const std::string local_ref = "refs/heads/" + b;
  const std::string tracking = "refs/remotes/" + r + "/" + b;
  // The leading "+" lets the tracking ref follow a branch that was force-pushed. The comparisons
  // below rely on this ref being current.
  auto fetched = co_await git_remote(
      repo,
      args_of("fetch", "-q", "--no-tags", "--end-of-options", r, "+" + local_ref + ":" + tracking),
      limit);
  if (fetched.timed_out)
    co_return std::unexpected("fetching " + b + " from " + r + " took over " + seconds_of(limit) +
                              "s; check that remote, then try again");
  if (!fetched.ok)
    co_return std::unexpected(with_cause("could not fetch " + b + " from " + r, fetched.err));

  const bool local = (co_await resolve_commit(repo, local_ref)).has_value();
  bool behind_or_equal = false;
  bool ahead = false;
  if (local) {
    // A commit counts as its own ancestor, so equal branches pass too. With the remote at A-B, a
    // local A passes and a local A-C does not.
    behind_or_equal =
        co_await succeeds(repo, args_of("merge-base", "--is-ancestor", local_ref, tracking));
    // Without allow_ahead, a local branch with extra commits is treated like one that diverged.
    if (!behind_or_equal && source.allow_ahead)
      ahead = co_await succeeds(repo, args_of("merge-base", "--is-ancestor", tracking, local_ref));
  }
  // Git refuses to check out one branch in two worktrees, hence the detached form. A diverged
  // local branch is no error here, because it is neither moved nor checked out.
  if (source.detach || co_await worktree_for_branch(repo, b)) {
    const std::string& start_point = ahead ? local_ref : tracking;
    CO_TRY_VOID(
        co_await worktree_add(repo, args_of("--detach", "--end-of-options", path, start_point)));
    co_return BranchWorktree{.detached = true};
  }
  if (local && !behind_or_equal) {
    if (!ahead)
      co_return std::unexpected(
          "your local " + b + " has commits " + r + "/" + b +
          " does not — likely an older copy of the pull request. Rename it (git branch -m " + b +
          " " + b + "-old) or delete it, then start the task again");
    // The local branch is ahead, so it is checked out where it stands and keeps its unpushed
    // commits. Setting its upstream afterwards is optional: the worktree exists by then, and a
    // failure is ignored.
    CO_TRY_VOID(co_await worktree_add(repo, args_of("--end-of-options", path, b)));
    (void)co_await git_run(
        repo, args_of("branch", "--set-upstream-to", r + "/" + b, "--end-of-options", b));
    co_return BranchWorktree{.detached = false};
  }
  // The -B option creates the branch or resets it to the fetched commit. This point is reached
  // only when the local branch is missing or already contained in that commit, so the reset drops
  // no commits.
  CO_TRY_VOID(
      co_await worktree_add(repo, args_of("--track", "-B", b, "--end-of-options", path, tracking)));
  co_return BranchWorktree{.detached = false};
}

asio::awaitable<Result<BranchWorktree>> add_branch_worktree(fs::path repo, std::string name,
                                                            std::string branch,
                                                            milliseconds limit) {
  const std::string& b = branch;
  if (!co_await is_branch_name(repo, b)) co_return std::unexpected(b + " is not a branch name");
  auto path = CO_TRY(worktree_path(repo, name));
  const std::string local_ref = "refs/heads/" + b;
  const bool local = (co_await resolve_commit(repo, local_ref)).has_value();
  auto remote = co_await remote_for_branch(repo, b);
  std::optional<std::string> url;
  if (remote) url = co_await git_output(repo, args_of("remote", "get-url", *remote));
  if (remote && url) {
    const std::string tracking = "refs/remotes/" + *remote + "/" + b;
    // Read before the call below, whose fetch may create this ref; asked later, it could not tell
    // whether the branch had been tracked before.
    const bool tracked = (co_await resolve_commit(repo, tracking)).has_value();
    BranchSource source{.branch = b, .repo = repo_slug_from_remote(*url), .allow_ahead = true};
    auto added = co_await add_pr_worktree(repo, name, std::move(source), limit);
    if (added) {
      // When the two have diverged, the detached worktree was started from the remote's commit. It
      // is moved to the local one, so the local commits are present in it.
      if (added->detached && local && co_await has_commits_not_in(repo, local_ref, tracking)) {
        CO_TRY_VOID(co_await git_exec(path, args_of("checkout", "-q", "--detach", local_ref)));
      }
      co_return added;
    }
    // With no local branch there is nothing to fall back to, so the error stands.
    if (!local) co_return added;
    // The error is also kept when the branch was tracked before and the local one adds nothing to
    // it. A branch gone from the remote, recognised by git's own wording, falls through to the
    // local copy instead.
    if (tracked && added.error().find("couldn't find remote ref") == std::string::npos &&
        !co_await has_commits_not_in(repo, local_ref, tracking))
      co_return added;
  }
  if (!local)
    co_return std::unexpected("there is no branch " + b + " in " + repo.string() +
                              " or on its remote");
  // From here on only the local branch is used, and no remote is contacted.
  if (co_await worktree_for_branch(repo, b)) {
    CO_TRY_VOID(co_await worktree_add(repo, args_of("--detach", "--end-of-options", path, b)));
    co_return BranchWorktree{.detached = true};
  }
  CO_TRY_VOID(co_await worktree_add(repo, args_of("--end-of-options", path, b)));
  co_return BranchWorktree{.detached = false};
}

}  // namespace nolm::git
