/*
 * Turns what a user typed as a starting point into a ref that git can check out in the project.
 * The text is tried as a session id, then as a branch, then as a branch on a remote, and last as
 * another commit name; the first match wins. A session stands for its commit or branch, which must
 * exist in the project too. Only the remote step uses the network, and its failures are logged
 * while the search goes on.
 */
#include "session_actions/session_base.h"

#include <optional>

#include "base/log.h"
#include "git/branch_worktrees.h"
#include "git/git_readers.h"
#include "git/git_run.h"
#include "git/repo_queries.h"
#include "store/forks.h"
#include "store/session_queries.h"

namespace nolm::session_actions {

namespace {

using Kind = ResolvedBase::Kind;

// With -q, git exits quietly with a failure on a detached HEAD, so no value here means that no
// branch is checked out.
asio::awaitable<std::optional<std::string>> live_branch(std::string folder) {
  co_return co_await git::git_output(folder, git::args_of("symbolic-ref", "--short", "-q", "HEAD"));
}

// What a session works on: its detached worktree's commit, else its branch.
asio::awaitable<Result<ResolvedBase>> base_of_session(const records::SessionIndexItem& session,
                                                      const std::string& base,
                                                      const std::string& project) {
  // A worktree with a branch checked out falls through to the branch lookup below, as does one
  // whose HEAD gives no commit.
  if (session.worktree_name && !session.worktree_removed) {
    if (!co_await live_branch(session.cwd)) {
      if (auto commit = co_await git::resolve_commit(session.cwd, "HEAD"))
        co_return ResolvedBase{Kind::Revision, *commit};
    }
  }
  auto live = co_await live_branch(session.cwd);
  auto branch = store::session_branch(session, live);
  if (!branch)
    co_return std::unexpected("session " + base +
                              " is on no branch \u2014 a detached HEAD, or a directory that is not "
                              "a repository. Pass a branch or a commit instead.");
  // The session may belong to another repository, so its branch is looked up in the project where
  // the new tree will be made.
  if (!co_await git::resolve_commit(project, *branch))
    co_return std::unexpected("session " + base + " is on branch " + *branch + ", which " +
                              project +
                              " does not have \u2014 check the two are the same repository, and "
                              "that the branch still exists");
  co_return ResolvedBase{Kind::Revision, *branch};
}

// A base written as "<remote>/<branch>" for a branch that only the remote
// has yet: fetched into its remote-tracking ref first.
asio::awaitable<bool> fetched_from_remote(const std::string& base, const std::string& project) {
  auto listed = co_await git::git_run(project, git::args_of("remote"));
  std::optional<std::string> remote;
  std::string branch;
  for (const auto& name : listed ? git::nonblank_lines(*listed) : std::vector<std::string>{}) {
    // With remote "origin", "origin/fix/login" splits into "origin" and "fix/login". The size test
    // keeps the index in range and rules out a bare "origin".
    if (base.size() > name.size() && base.starts_with(name) && base[name.size()] == '/') {
      remote = name;
      branch = base.substr(name.size() + 1);
      break;
    }
  }
  if (!remote) co_return false;
  // The branch goes into a refspec: never an option, always a branch name.
  if (branch.starts_with("-")) co_return false;
  if (!co_await git::git_run(project, git::args_of("check-ref-format", "--branch", branch)))
    co_return false;
  // The leading + lets the tracking ref move even when the remote branch was rewritten. The time
  // limit keeps an unresponsive remote from holding the command.
  auto fetched = co_await git::git_remote(
      project,
      git::args_of("fetch", "-q", "--no-tags", "--end-of-options", *remote,
                   "+refs/heads/" + branch + ":refs/remotes/" + *remote + "/" + branch),
      git::kBranchFetchLimit);
  if (fetched.timed_out) {
    log_line("[fetch] " + log_safe(base) + " in " + log_safe(project) + " timed out");
  } else if (!fetched.ok) {
    log_line("[fetch] " + log_safe(base) + " in " + log_safe(project) + ": " +
             log_safe(fetched.err));
  }
  // The ref decides, not the fetch: after a failed fetch, a tracking ref from an earlier one still
  // counts.
  co_return (co_await git::resolve_commit(project, "refs/remotes/" + *remote + "/" + branch))
      .has_value();
}

}  // namespace

asio::awaitable<Result<ResolvedBase>> resolve_base(std::string base, std::string project) {
  auto session_or = co_await store::find_session(base);
  auto session = CO_TRY(std::move(session_or));
  if (session) co_return co_await base_of_session(*session, base, project);
  if (co_await git::resolve_base_ref(project, base)) co_return ResolvedBase{Kind::Branch, base};
  // Placed before the plain commit lookup, which could otherwise accept an outdated tracking ref
  // without fetching.
  if (co_await fetched_from_remote(base, project)) co_return ResolvedBase{Kind::Revision, base};
  if (co_await git::resolve_commit(project, base)) co_return ResolvedBase{Kind::Revision, base};
  co_return std::unexpected(base + " is neither a session id nor a branch, tag or commit in " +
                            project + " or on its remote");
}

}  // namespace nolm::session_actions
