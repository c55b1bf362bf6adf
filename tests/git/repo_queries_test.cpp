// Repository queries and the work status against real repositories cloned
// from a bare one on disk.

#include "git/repo_queries.h"

#include <gtest/gtest.h>

#include "git/remote_urls.h"
#include "git/work_status.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

namespace fs = std::filesystem;
using nolm::testing::commit_file;
using nolm::testing::git_in;
using nolm::testing::run;
using nolm::testing::TempDir;
using nolm::testing::write_file;

// Runs the repository queries against a project folder cloned from an origin on disk, with a
// scratch folder that pushes new branches to that origin. Tests change the project through git
// itself, ask one query and compare the answer. gtest builds the fixture anew for each test, so
// refs, remotes and stashes don't carry over from one test to the next. Within a test the steps
// build on each other, and their order matters.
class RepoQueriesTest : public ::testing::Test {
 protected:
  RepoQueriesTest() : repos_(nolm::testing::make_origin_and_clone(dir_.path())) {}
  const fs::path& project() const { return repos_.project; }
  const fs::path& scratch() const { return repos_.scratch; }
  // A new commit on origin's branch, fetched into the project.
  void push_to_origin(const std::string& branch, const std::string& file) {
    // -B creates the branch or resets an existing one to the current commit, so a name can be used
    // twice.
    git_in(scratch(), {"checkout", "-q", "-B", branch});
    commit_file(scratch(), file, file);
    git_in(scratch(), {"push", "-q", "origin", branch});
    // The push reaches only the origin; without this fetch the project would have no
    // origin/<branch> to list.
    git_in(project(), {"fetch", "-q", "origin"});
  }
  // Replaces origin's refs in the project: no origin/HEAD, only origin/master.
  void only_origin_master() {
    git_in(project(), {"remote", "set-head", "origin", "-d"});
    // The new ref takes its commit from origin/main, so it must be written before that one is
    // deleted.
    git_in(project(), {"update-ref", "refs/remotes/origin/master", "refs/remotes/origin/main"});
    git_in(project(), {"update-ref", "-d", "refs/remotes/origin/main"});
  }
  // Declared before repos_, because members are initialised in this order and repos_ needs the
  // folder's path. Destruction runs the other way, so the folder outlives repos_.
  TempDir dir_;
  nolm::testing::OriginAndClone repos_;
};

// Each query gives its empty answer here instead of an error: false, an empty list, zero or no
// value. The last line asks about the project, so a query that is false everywhere would not pass.
TEST_F(RepoQueriesTest, AFolderOutsideAnyRepository) {
  TempDir plain;
  EXPECT_FALSE(run(is_git_repo(plain.path())));
  EXPECT_EQ(run(list_branches(plain.path())), BranchList{});
  EXPECT_TRUE(run(log_commits(plain.path(), 10, 0)).empty());
  EXPECT_TRUE(run(log_branch_commits(plain.path(), 10, 0)).empty());
  EXPECT_EQ(run(dirty_count(plain.path())), 0u);
  EXPECT_EQ(run(default_branch(plain.path())), std::nullopt);
  EXPECT_EQ(run(query_work_status(plain.path())), WorkStatus{});
  EXPECT_TRUE(run(is_git_repo(project())));
}

TEST_F(RepoQueriesTest, ListBranches) {
  // "feature" exists in the project only as a remote branch, "topic" only as a local one. "main"
  // is both, and the expected lists show it among the local branches alone.
  push_to_origin("feature", "f");
  git_in(project(), {"branch", "topic"});
  // A second remote with the same branch: listed once.
  git_in(project(), {"remote", "add", "up", repos_.origin.string()});
  git_in(project(), {"fetch", "-q", "up"});
  // One untracked file and one changed file make the dirty count of 2 below.
  write_file(project() / "untracked", "x");
  write_file(project() / "README", "changed\n");

  auto list = run(list_branches(project()));
  EXPECT_EQ(list.current, "main");
  EXPECT_EQ(list.branches, (std::vector<std::string>{"main", "topic"}));
  EXPECT_EQ(list.remote_branches, (std::vector<std::string>{"feature"}));
  EXPECT_EQ(list.default_base, "origin/main");
  EXPECT_EQ(list.dirty, 2u);

  // On a detached HEAD no branch is checked out, so current has no value although the branches
  // still exist.
  git_in(project(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(run(list_branches(project())).current, std::nullopt);
}

// The steps share one working tree: the README edit made first must outlive the two calls that do
// nothing, so that the third call has something to stash.
TEST_F(RepoQueriesTest, CheckoutBranch) {
  git_in(project(), {"branch", "topic"});
  write_file(project() / "README", "changed\n");

  // The name is looked up as a branch before git could take it for its force option, so the error
  // names it like any unknown branch.
  auto missing = run(checkout_branch(project(), "-f", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such branch: -f");
  // The current branch: nothing runs, so nothing is stashed.
  auto same = run(checkout_branch(project(), "main", true));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->current, "main");
  // An empty stash list proves the call did nothing: README is still changed, and stashing was
  // asked for.
  EXPECT_EQ(git_in(project(), {"stash", "list"}), "");

  auto switched = run(checkout_branch(project(), "topic", true));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(switched->current, "topic");
  // The README change now lies in the stash, so the new branch starts with nothing dirty.
  EXPECT_EQ(switched->dirty, 0u);
  EXPECT_EQ(git_in(project(), {"stash", "list", "--format=%gs"}),
            "On main: nolm: switching to topic");

  // Without a stash git refuses to carry the conflicting change; its text passes through.
  commit_file(project(), "README", "on topic\n");
  // The commit made README differ between topic and main, and this edit is in neither. Switching
  // would have to overwrite it, which is the case git refuses.
  write_file(project() / "README", "dirty\n");
  auto refused = run(checkout_branch(project(), "main", false));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("would be overwritten by checkout"), std::string::npos)
      << refused.error();
  // A refused switch leaves the branch as it was.
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "HEAD"}), "topic");
}

// 205 commits on main, written at once.
void many_commits(const fs::path& dir, int count) {
  // Builds a fast-import stream, which needs one git process instead of one for each commit. Every
  // commit goes to the branch "many" and carries a mark, which the next one names as its parent.
  std::string stream;
  for (int i = 1; i <= count; ++i) {
    std::string message = "c" + std::to_string(i);
    // The data line gives the length of the message in bytes, 4 for "c205", and git reads exactly
    // that many. There is no author line, so git takes the committer as author; the test of the
    // log relies on that for "t" and "t@t".
    stream += "commit refs/heads/many\nmark :" + std::to_string(i) + "\ncommitter t <t@t> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(message.size()) +
              "\n" + message + "\n";
    // The first commit names no parent and so becomes a root commit.
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "\n";
  }
  write_file(dir / "stream", stream);
  // The shell is there for the "<", which feeds the file to git. The path is relative, so the
  // command must run in dir.
  auto out = runtime::run_capture({"sh", "-c", "git fast-import --quiet < stream"},
                                  runtime::Environment::current(), dir.string());
  ASSERT_TRUE(out && out->status.success());
  // Left in place, the stream would count as an untracked file of the project.
  fs::remove(dir / "stream");
}

TEST_F(RepoQueriesTest, LogPages) {
  many_commits(project(), 205);
  git_in(project(), {"checkout", "-q", "many"});
  struct Case {
    uint32_t limit, skip;
    size_t count;
    const char* first;
  };
  // A limit of 0 is raised to 1 and one of 500 is cut to 200. Skipping 2 of 205 passes over c205
  // and c204, so the page starts at c203; skipping 204 leaves only c1, however large the limit.
  const Case cases[] = {
      {0, 0, 1, "c205"}, {500, 0, 200, "c205"}, {3, 2, 3, "c203"}, {10, 204, 1, "c1"}};
  for (const auto& c : cases) {
    auto page = run(log_commits(project(), c.limit, c.skip));
    // Must stop the test on a wrong count, as front() on an empty page is undefined.
    ASSERT_EQ(page.size(), c.count) << c.limit << "/" << c.skip;
    EXPECT_EQ(page.front().subject, c.first);
  }
  // Skipping 204 of the 205 commits reaches c1, the root, which has no parent. The result is
  // copied out before the temporary page goes.
  auto root = run(log_commits(project(), 1, 204)).front();
  EXPECT_EQ(root.parent, std::nullopt);
  auto top = run(log_commits(project(), 1, 0)).front();
  EXPECT_EQ(top.sha, git_in(project(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(top.parent, git_in(project(), {"rev-parse", "HEAD~1"}));
  EXPECT_EQ(top.author, "t");
  EXPECT_EQ(top.author_email, "t@t");
  // Commit 205 was stamped 1700000000 + 205 seconds, which is this time in UTC.
  EXPECT_EQ(top.authored_at, "2023-11-14T22:16:45+00:00");
}

TEST_F(RepoQueriesTest, BranchLogStartsAtTheForkPoint) {
  // Puts local main one commit ahead of origin/main, so the two possible bases give different logs
  // below.
  commit_file(project(), "m1", "x");  // on main, after the clone
  git_in(project(), {"checkout", "-q", "-b", "feat"});
  commit_file(project(), "f1", "x");
  commit_file(project(), "f2", "x");
  auto own = run(log_branch_commits(project(), 50, 0));
  // Only f2 and f1 belong to the branch; m1 was already on main when feat was made. The newest
  // comes first.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].subject, "f2");
  EXPECT_EQ(own[1].subject, "f1");

  // Detached: the default branch is the base, so main's own commit shows too.
  git_in(project(), {"checkout", "-q", "--detach"});
  auto detached = run(log_branch_commits(project(), 50, 0));
  // Counted from origin/main, which lacks m1, the same HEAD has three commits: f2, f1 and m1.
  ASSERT_EQ(detached.size(), 3u);
  EXPECT_EQ(detached[2].subject, "m1");
}

// Takes the sources of the answer away one by one: first origin/HEAD, then origin/main, then
// origin/master. Each step relies on the refs removed before it.
TEST_F(RepoQueriesTest, DefaultBranchFallsBackToMainThenMaster) {
  EXPECT_EQ(run(default_branch(project())), "origin/main");
  EXPECT_TRUE(run(is_default_branch(project(), "main")));
  // The name is compared whole; a prefix of the default branch doesn't count.
  EXPECT_FALSE(run(is_default_branch(project(), "mai")));
  git_in(project(), {"remote", "set-head", "origin", "-d"});
  EXPECT_EQ(run(default_branch(project())), "origin/main");
  only_origin_master();
  EXPECT_EQ(run(default_branch(project())), "origin/master");
  git_in(project(), {"update-ref", "-d", "refs/remotes/origin/master"});
  EXPECT_EQ(run(default_branch(project())), std::nullopt);
  // With no default branch, an empty name must not pass as equal to the missing one.
  EXPECT_FALSE(run(is_default_branch(project(), "")));
}

TEST_F(RepoQueriesTest, RemotesOfARepository) {
  git_in(project(), {"remote", "add", "gh", "git@GitHub.com:Nolm/App.git"});
  git_in(project(), {"remote", "add", "mirror", "https://user@gitlab.example/other/app/"});
  git_in(project(), {"remote", "add", "odd", "https://github.com/too/many/parts"});
  // Owner and name keep the case of the URL here, while the identity used two lines below is
  // lower-case.
  EXPECT_EQ(run(github_remotes(project())), "Nolm/App");
  EXPECT_TRUE(run(has_github_remote(project())));
  EXPECT_EQ(run(remote_for_repo(project(), "github.com/nolm/app")), "gh");
  // The same owner and name on another host.
  EXPECT_EQ(run(remote_for_repo(project(), "ghe.example/other/app")), "mirror");
  EXPECT_EQ(run(remote_for_repo(project(), "nothing")), std::nullopt);
  // An identity with no "/" is matched whole after a "/".
  EXPECT_EQ(run(remote_for_repo(project(), "parts")), "odd");
  // The clone's origin is a path on disk, and its identity is made from that path by the same
  // rules as a URL's.
  EXPECT_EQ(run(repo_slug(project())), repo_slug_from_remote(repos_.origin.string()));

  git_in(project(), {"remote", "remove", "gh"});
  EXPECT_EQ(run(github_remotes(project())), std::nullopt);  // "too/many/parts" has another shape
  // Behind "://" the path starts at the first "/": a port stays with the host.
  git_in(project(), {"remote", "add", "port", "ssh://git@github.com:22/Port/Repo.git"});
  EXPECT_EQ(run(github_remotes(project())), "Port/Repo");
  git_in(project(), {"remote", "remove", "port"});
  // "odd" is still on github.com, and the host alone decides here. github_remotes also wants
  // exactly owner and name, which is why it found nothing once "gh" was gone.
  EXPECT_TRUE(run(has_github_remote(project())));
  git_in(project(), {"remote", "remove", "odd"});
  EXPECT_FALSE(run(has_github_remote(project())));

  TempDir other;
  // One folder is no repository and adds nothing. The project is found through "mirror", and
  // "github.com/nolm/app" is left out of the map because its remote was removed above.
  auto checkouts = run(repo_checkouts({other.path().string(), project().string()},
                                      {"gitlab.example/other/app", "github.com/nolm/app"}));
  EXPECT_EQ(checkouts,
            (std::map<std::string, std::string>{{"gitlab.example/other/app", project().string()}}));
}

TEST_F(RepoQueriesTest, RemoteForBranch) {
  git_in(project(), {"remote", "add", "aaa", repos_.origin.string()});
  // Writes the remote-tracking ref by hand, so the branch is known for aaa without a fetch.
  git_in(project(), {"update-ref", "refs/remotes/aaa/only-aaa", "HEAD"});
  EXPECT_EQ(run(remote_for_branch(project(), "only-aaa")), "aaa");
  // Origin comes first among remotes that have it, and when none has it.
  git_in(project(), {"update-ref", "refs/remotes/aaa/main", "HEAD"});
  // By name "aaa" sorts before "origin", so a plain first match would give the wrong one.
  EXPECT_EQ(run(remote_for_branch(project(), "main")), "origin");
  EXPECT_EQ(run(remote_for_branch(project(), "nowhere")), "origin");
  // A local upstream (".") is ignored; a configured remote wins.
  git_in(project(), {"config", "branch.only-aaa.remote", "."});
  EXPECT_EQ(run(remote_for_branch(project(), "only-aaa")), "aaa");
  git_in(project(), {"config", "branch.nowhere.remote", "aaa"});
  EXPECT_EQ(run(remote_for_branch(project(), "nowhere")), "aaa");
}

// Each name that starts with a dash must come back as no commit, not run as an option of git.
TEST_F(RepoQueriesTest, RevisionsFromOutsideAreNeverOptions) {
  const std::string head = git_in(project(), {"rev-parse", "HEAD"});
  EXPECT_EQ(run(resolve_commit(project(), "main")), head);
  EXPECT_EQ(run(resolve_commit(project(), "HEAD~0")), head);
  for (const char* hostile : {"-f", "--upload-pack=touch x", "--output=x", "a:b"})
    EXPECT_EQ(run(resolve_commit(project(), hostile)), std::nullopt) << hostile;
  // Both the touch command and --output=x would have left this file in the project.
  EXPECT_FALSE(fs::exists(project() / "x"));
  // Local main is now one commit ahead of origin/main, so the question is true one way and false
  // the other.
  commit_file(project(), "n", "x");
  EXPECT_TRUE(run(has_commits_not_in(project(), "refs/heads/main", "refs/remotes/origin/main")));
  EXPECT_FALSE(run(has_commits_not_in(project(), "refs/remotes/origin/main", "refs/heads/main")));
  // A ref that doesn't exist gives false, not an error.
  EXPECT_FALSE(run(has_commits_not_in(project(), "refs/heads/main", "nope")));
  EXPECT_TRUE(run(worktree_for_branch(project(), "main")));
  EXPECT_FALSE(run(worktree_for_branch(project(), "mai")));
}

TEST_F(RepoQueriesTest, WorkStatusFieldByField) {
  // The status lists, in order: changed files, branch, upstream, commits ahead of the upstream,
  // default base without "origin/", and commits ahead of that base. Without an upstream the fourth
  // is 0; without a base the last has no value.
  struct Case {
    const char* what;
    std::function<void()> setup;
    WorkStatus status;
  };
  // The rows are steps on one repository, not separate cases. The two commits and the changed file
  // of the second row stay in the tree, which is why later rows still say 1 and 2. Moving or
  // dropping a row changes the expected values of those after it.
  const Case cases[] = {
      {"a fresh clone", [] {}, {0, "main", "origin/main", 0, "main", 0}},
      {"two commits ahead, one file changed",
       [&] {
         commit_file(project(), "a", "x");
         commit_file(project(), "b", "x");
         // The file was committed two steps above, so this is a change to a tracked file and
         // counts once.
         write_file(project() / "a", "changed");
       },
       {1, "main", "origin/main", 2, "main", 2}},
      {"a branch without upstream",
       [&] {
         git_in(project(), {"checkout", "-q", "-b", "solo"});
       },
       {1, "solo", std::nullopt, 0, "main", 2}},
      {"a detached HEAD",
       [&] {
         git_in(project(), {"checkout", "-q", "--detach"});
       },
       {1, std::nullopt, std::nullopt, 0, "main", 2}},
      {"only origin/master",
       [&] { only_origin_master(); },
       {1, std::nullopt, std::nullopt, 0, "master", 2}},
      {"no default base",
       [&] {
         // Removes the ref that the row before created, the last one that could serve as a base.
         git_in(project(), {"update-ref", "-d", "refs/remotes/origin/master"});
       },
       {1, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    c.setup();
    EXPECT_EQ(run(query_work_status(project())), c.status) << c.what;
  }
}

}  // namespace
}  // namespace nolm::git
