#include "git/worktrees.h"

#include <gtest/gtest.h>

#include <fstream>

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

class WorktreesTest : public ::testing::Test {
 protected:
  WorktreesTest() {
    git_in(dir_.path(), {"init", "-q", "-b", "main"});
    std::ofstream(dir_.path() / "f") << "x";
    git_in(dir_.path(), {"add", "f"});
    git_in(dir_.path(), {"commit", "-q", "-m", "one"});
  }
  fs::path project() const { return dir_.path(); }
  TempDir dir_;
};

TEST(WorktreeNames, Validity) {
  for (const char* ok : {"amber-teal-harbor", "a", "x.y_z-1"})
    EXPECT_TRUE(is_valid_worktree_name(ok)) << ok;
  for (const char* bad : {"", "-rf", ".x", "a/b", "a..b", "../x", "a b", "--end-of-options"})
    EXPECT_FALSE(is_valid_worktree_name(bad)) << bad;
  EXPECT_EQ(claude_worktrees_dir("/p", "n"), fs::path("/p/.claude/worktrees/n"));
  EXPECT_EQ(worktree_name("n"), "worktree-n");
}

TEST(WorktreeLocks, PorcelainAndPid) {
  std::string porcelain =
      "worktree /p\nHEAD abc\nbranch refs/heads/main\n\n"
      "worktree /p/.claude/worktrees/a\nHEAD abc\nlocked held (pid 42) by s\n\n"
      "worktree /p/.claude/worktrees/b\nHEAD abc\nlocked\n";
  EXPECT_EQ(worktree_lock_reason(porcelain, "/p/.claude/worktrees/a"), "held (pid 42) by s");
  EXPECT_EQ(worktree_lock_reason(porcelain, "/p/.claude/worktrees/b"), "");
  EXPECT_FALSE(worktree_lock_reason(porcelain, "/p"));
  EXPECT_EQ(lock_reason_pid("held (pid 42) by s"), 42u);
  EXPECT_FALSE(lock_reason_pid("held (pid x)"));
  EXPECT_FALSE(lock_reason_pid("no pid here"));
}

TEST_F(WorktreesTest, PickingNames) {
  git_in(project(), {"branch", "worktree-taken-branch"});
  fs::create_directories(claude_worktrees_dir(project(), "taken-folder"));
  std::set<std::string> in_use = {"taken-index"};
  auto pick = [&](std::optional<std::string> wanted, std::function<std::string()> gen) {
    return run(pick_worktree_name(project(), std::move(wanted), in_use, std::move(gen)));
  };
  std::function<std::string()> none = [] { return std::string("fresh"); };
  EXPECT_EQ(pick("mine", none), "mine");
  EXPECT_EQ(pick("taken-index", none).error(),
            "a session is already using the worktree name 'taken-index'");
  EXPECT_EQ(pick("taken-branch", none).error(),
            "the branch 'worktree-taken-branch' already exists, so a worktree named "
            "'taken-branch' would reset it");
  EXPECT_EQ(pick("taken-folder", none).error(),
            "a worktree named 'taken-folder' already exists at " +
                claude_worktrees_dir(project(), "taken-folder").string());
  EXPECT_FALSE(pick("../../etc", none));

  std::vector<std::string> names = {"taken-index", "taken-branch", "taken-folder", "free"};
  size_t next = 0;
  EXPECT_EQ(pick(std::nullopt, [&] { return names[next++]; }), "free");
  std::function<std::string()> always_taken = [] { return std::string("taken-index"); };
  EXPECT_EQ(pick(std::nullopt, always_taken).error(),
            "could not find an unused worktree name after 16 attempts");
}

TEST_F(WorktreesTest, AddAndRemove) {
  EXPECT_EQ(run(add_worktree_from_base(project(), "w", "nope")).error(),
            "nope is not a branch, tag or commit in this repository");
  EXPECT_FALSE(run(add_worktree_from_base(project(), "w", "--output=/tmp/x")));
  auto folder = run(add_worktree_from_base(project(), "w", "main"));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::exists(*folder / "f"));

  auto outside = project() / "elsewhere";
  EXPECT_EQ(run(remove_worktree(project(), outside, std::nullopt)).error(),
            outside.string() + " is not a worktree Nolm created, so it will not be removed");
  auto sneaky = project() / ".claude" / "worktrees" / ".." / "x";
  EXPECT_FALSE(run(remove_worktree(project(), sneaky, std::nullopt)));

  ASSERT_TRUE(run(remove_worktree(project(), *folder, "worktree-w")));
  EXPECT_FALSE(fs::exists(*folder));
  auto branches = runtime::run_capture({"git", "branch", "--list", "worktree-w"},
                                       runtime::Environment::current(), project().string());
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->stdout_text, "");
}

}  // namespace
}  // namespace nolm::git
