/*
 * Runs the ways of starting a worktree from an existing branch or a pull request against real git
 * repositories in a temporary folder. The fixture builds an upstream and clones it as the project,
 * and the tests then add commits or branches upstream that the clone can only learn of by
 * fetching. Results are checked by asking git itself which branch and commit a folder is on.
 * Refused requests are checked for their message or for the folders and files they must not leave
 * behind.
 */
#include "git/worktree_starts.h"

#include <gtest/gtest.h>

#include "git/remote_urls.h"
#include "git/worktrees.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::git {
namespace {

namespace fs = std::filesystem;
using nolm::testing::TempDir;

using nolm::testing::git_in;
using nolm::testing::run;

void commit_file(const fs::path& dir, const std::string& name, const std::string& text) {
  nolm::testing::write_file(dir / name, text);
  git_in(dir, {"add", name});
  git_in(dir, {"commit", "-q", "-m", name});
}

// An upstream repository with "main" and "shared", and the project cloned
// from it, so the project has an origin with a HEAD.
class WorktreeStartsTest : public ::testing::Test {
 protected:
  // The order matters: a branch needs a commit to point at, and the clone comes last so that it
  // sees both branches. Cloning makes a local branch for "main" only, which leaves "shared" known
  // to the project just as origin/shared.
  WorktreeStartsTest() {
    fs::create_directories(upstream());
    git_in(upstream(), {"init", "-q", "-b", "main"});
    commit_file(upstream(), "a", "one");
    git_in(upstream(), {"branch", "shared"});
    git_in(dir_.path(), {"clone", "-q", upstream().string(), project().string()});
  }
  fs::path upstream() const { return dir_.path() / "upstream"; }
  fs::path project() const { return dir_.path() / "project"; }
  TempDir dir_;
};

TEST_F(WorktreeStartsTest, OriginsDefaultBranchIsKnownAndFetched) {
  EXPECT_TRUE(run(is_origin_default_branch(project(), "main")));
  EXPECT_FALSE(run(is_origin_default_branch(project(), "shared")));
  // This commit puts the project's origin/main one behind, so the comparison below can only hold
  // after a real fetch.
  commit_file(upstream(), "b", "two");
  EXPECT_EQ(run(fetch_origin_default(project())), "origin/main");
  EXPECT_EQ(git_in(project(), {"rev-parse", "origin/main"}),
            git_in(upstream(), {"rev-parse", "main"}));

  // A repository without a remote has no default branch of origin, even when its own branch is
  // called "main".
  TempDir lone;
  git_in(lone.path(), {"init", "-q", "-b", "main"});
  EXPECT_FALSE(run(is_origin_default_branch(lone.path(), "main")));
  EXPECT_EQ(run(fetch_origin_default(lone.path())), std::nullopt);
}

TEST_F(WorktreeStartsTest, BranchWorktreesFromLocalRemoteOrCheckedOutBranches) {
  // Only on the remote: a local branch is made from it.
  auto remote_only = run(add_worktree_for_branch(project(), "w1", "shared"));
  ASSERT_TRUE(remote_only) << remote_only.error();
  // The value tells whether the worktree is detached: false here, because it is on the branch
  // "shared" itself.
  EXPECT_FALSE(*remote_only);
  const auto w1 = claude_worktrees_dir(project(), "w1");
  EXPECT_EQ(git_in(w1, {"rev-parse", "--abbrev-ref", "HEAD"}), "shared");
  EXPECT_EQ(git_in(project(), {"rev-parse", "--abbrev-ref", "shared@{upstream}"}), "origin/shared");

  // Checked out in the project itself: detached at its tip.
  auto busy = run(add_worktree_for_branch(project(), "w2", "main"));
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_TRUE(*busy);
  const auto w2 = claude_worktrees_dir(project(), "w2");
  // Git prints the word HEAD for a detached checkout. The branch cannot be checked out a second
  // time while the project has it.
  EXPECT_EQ(git_in(w2, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  EXPECT_EQ(git_in(w2, {"rev-parse", "HEAD"}), git_in(project(), {"rev-parse", "main"}));

  // "nope" does not exist, two of the others would read as options on a git command line, and
  // "a..b" is range syntax. All get the same answer as a missing branch.
  for (const char* bad : {"nope", "-b", "--end-of-options", "a..b"}) {
    auto refused = run(add_worktree_for_branch(project(), "w3", bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "there is no branch " + std::string(bad) + " in " +
                                   project().string() + " or on its remote");
  }
  // The folder name is checked as well as the branch, since "../w4" would land outside the
  // worktrees folder.
  EXPECT_FALSE(run(add_worktree_for_branch(project(), "../w4", "shared")));
  EXPECT_FALSE(fs::exists(claude_worktrees_dir(project(), "w3")));
}

TEST_F(WorktreeStartsTest, APullRequestsHeadIsFetchedFromTheRemoteOfItsRepository) {
  // The branch is made after the clone, so the project has no ref for it until the call fetches
  // one.
  git_in(upstream(), {"checkout", "-q", "-b", "fix"});
  commit_file(upstream(), "c", "fixed");
  const std::string tip = git_in(upstream(), {"rev-parse", "HEAD"});
  // The project's origin is this same path, so its slug matches that remote.
  PrHead head{.branch = "fix", .repo = repo_slug_from_remote(upstream().string())};
  auto made = run(add_worktree_for_pull_request(head, project(), "pr"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, "fix");
  const auto folder = claude_worktrees_dir(project(), "pr");
  EXPECT_EQ(git_in(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "fix");
  EXPECT_EQ(git_in(folder, {"rev-parse", "HEAD"}), tip);

  // To git fetch this text would be an option naming a command to run. The missing "owned" file
  // shows that it did not run in the project.
  head.branch = "--upload-pack=touch owned";
  EXPECT_FALSE(run(add_worktree_for_pull_request(head, project(), "pr2")));
  EXPECT_FALSE(fs::exists(project() / "owned"));
}

// The project's one remote is the local upstream path, so nothing matches this repository and the
// message has to name the one that is wanted.
TEST_F(WorktreeStartsTest, APullRequestNeedsARemoteOfItsRepository) {
  auto refused = run(add_worktree_for_pull_request(
      PrHead{.branch = "fix", .repo = "github.com/someone/else"}, project(), "pr"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no remote in " + project().string() +
                                 " points at github.com/someone/else — add one (git remote add "
                                 "upstream <its url>), then start the task again");
}

TEST_F(WorktreeStartsTest, HeadCommit) {
  EXPECT_EQ(run(head_commit(project())), git_in(project(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(run(head_commit(dir_.path() / "missing")), std::nullopt);
}

}  // namespace
}  // namespace nolm::git
