/*
 * Runs the engine's folder checks against real directories and git repositories made in temporary
 * folders, and compares the exact sentences they answer. One case gives require_folder a
 * directory, a missing path and a plain file. The others build a repository with make_repo, or
 * leave a folder bare, and ask detached_branch_note for its advice; refs and config change between
 * the calls, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/folder_check.h"
#include "runtime/runtime.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace nolm::engine {
namespace {

namespace fs = std::filesystem;
using nolm::testing::TempDir;

using nolm::testing::git_in;
using nolm::testing::run;

// A repository with one commit on `feature` and the given remotes, each a
// name pointing nowhere.
void make_repo(const fs::path& repo, std::initializer_list<std::string> remotes) {
  // The branch is named outright, as git's default branch name depends on the machine's
  // configuration.
  git_in(repo, {"init", "-q", "-b", "feature"});
  // Gives HEAD a commit, which update-ref needs later to write a tracking ref.
  git_in(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  for (const auto& remote : remotes) git_in(repo, {"remote", "add", remote, "/nowhere/" + remote});
}

TEST(FolderCheckTest, RequireFolderRefusesWhatIsNoDirectory) {
  TempDir dir;
  EXPECT_TRUE(run(require_folder(dir.path().string(), "The project folder")));

  const std::string tail = " no longer exists. Restore it, or remove the project from Nolm.";
  std::string gone = (dir.path() / "gone").string();
  auto missing = run(require_folder(gone, "The project folder"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The project folder " + gone + tail);

  // A path that exists but is a plain file gets the same sentence as a missing one.
  std::string file = (dir.path() / "file").string();
  nolm::testing::write_file(file, "x");
  auto not_dir = run(require_folder(file, "This session's folder"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "This session's folder " + file + tail);
}

TEST(FolderCheckTest, DetachedNoteNamesTheRemoteThatTracksTheBranch) {
  TempDir dir;
  make_repo(dir.path(), {"alpha", "beta"});
  // Only the second remote in sorted order has the branch.
  git_in(dir.path(), {"update-ref", "refs/remotes/beta/feature", "HEAD"});
  EXPECT_EQ(run(detached_branch_note(dir.path().string(), "feature")),
            "Another tree has feature checked out, so this one is detached at its tip. Commit "
            "here and push with `git push beta HEAD:refs/heads/feature`. If the push is refused, "
            "fetch and rebase onto beta/feature first.");

  // The configured remote wins over the tracking ref: alpha has no ref for the branch and beta
  // still does, yet alpha is named.
  git_in(dir.path(), {"config", "branch.feature.remote", "alpha"});
  EXPECT_NE(run(detached_branch_note(dir.path().string(), "feature")).find("git push alpha "),
            std::string::npos);
}

TEST(FolderCheckTest, DetachedNoteWithoutRemote) {
  const std::string no_remote =
      "Another tree has feature checked out, so this one is detached at its tip. Commit here; "
      "this repository has no remote to push to.";
  TempDir dir;
  make_repo(dir.path(), {});
  EXPECT_EQ(run(detached_branch_note(dir.path().string(), "feature")), no_remote);
  // Not a repository at all: the lookup fails, which reads as no remote.
  TempDir plain;
  EXPECT_EQ(run(detached_branch_note(plain.path().string(), "feature")), no_remote);
}

}  // namespace
}  // namespace nolm::engine
