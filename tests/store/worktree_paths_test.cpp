#include "store/worktree_paths.h"

#include <gtest/gtest.h>

#include "git/worktrees.h"
#include "store/utilities.h"
#include "support/temp_dir.h"

namespace nolm::store {
namespace {

struct Case {
  std::string_view path;
  std::optional<std::string_view> root;
};

const Case kCases[] = {
    {"C:\\work\\app\\.claude\\worktrees\\fix-login", "C:\\work\\app"},
    {"C:\\src\\app\\.claude\\worktrees\\brisk-teal-cedar\\", "C:\\src\\app"},
    {"/home/u/app/.claude/worktrees/fix-login/", "/home/u/app"},
    {"/home/u/app/.claude/worktrees/fix-login", "/home/u/app"},
    {"/home/u/app/.claude/worktrees/fix-login//\\", "/home/u/app"},
    // Further inside the worktree.
    {"C:\\src\\app\\.claude\\worktrees\\x\\sub", std::nullopt},
    {"/home/u/app/.claude/worktrees/x/sub", std::nullopt},
    {"/home/u/app/.claude/worktrees/x\\sub", std::nullopt},
    // Ends right after the marker.
    {"/home/u/app/.claude/worktrees/", std::nullopt},
    {"C:\\app\\.claude\\worktrees\\", std::nullopt},
    {"/home/u/app/.claude/worktrees///", std::nullopt},
    // Mixed separators within the marker.
    {"C:\\app\\.claude/worktrees/x", std::nullopt},
    {"/app/.claude\\worktrees\\x", std::nullopt},
    // No separator before ".claude".
    {".claude/worktrees/x", std::nullopt},
    {".claude\\worktrees\\x", std::nullopt},
    // Beginning with the marker: an empty project folder.
    {"/.claude/worktrees/x", ""},
    {"\\.claude\\worktrees\\x", ""},
    // Case matters.
    {"/app/.Claude/worktrees/x", std::nullopt},
    {"C:\\app\\.claude\\Worktrees\\x", std::nullopt},
    // The first marker wins, whichever separator it uses.
    {"/a/.claude/worktrees/x\\.claude\\worktrees\\y", std::nullopt},
    {"\\a\\.claude\\worktrees\\b/.claude/worktrees/c", std::nullopt},
    {"/a/.claude/worktrees/.claude", "/a"},
    // Only the project part is cut out; the rest is unchanged.
    {"relative/app/.claude/worktrees/w", "relative/app"},
    {"", std::nullopt},
    {"/home/u/app", std::nullopt},
};

TEST(ClaudeWorktreeRoot, FindsTheProjectFolderFromTheTextAlone) {
  for (const Case& c : kCases) EXPECT_EQ(claude_worktree_root(c.path), c.root) << c.path;
}

TEST(ClaudeWorktreeRoot, ReturnsAPartOfTheGivenText) {
  std::string_view path = "/home/u/app/.claude/worktrees/w";
  auto root = claude_worktree_root(path);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->data(), path.data());
}

TEST(ProjectRootOf, FallsBackToThePathUnchanged) {
  for (const Case& c : kCases) {
    EXPECT_EQ(project_root_of(c.path), std::string(c.root.value_or(c.path))) << c.path;
  }
}

// The git area's own test of a worktree path (from a project folder) agrees
// with the text form on every path both read: "/" separators only, since a
// "\\" is a file name character here, and a project folder to start from.
TEST(ClaudeWorktreeRoot, AgreesWithTheGitAreasTest) {
  for (const Case& c : kCases) {
    if (c.path.empty() || c.path.find('\\') != std::string_view::npos) continue;
    auto root = claude_worktree_root(c.path);
    if (root && !root->empty()) {
      EXPECT_TRUE(git::is_agent_worktree(std::string(*root), std::string(c.path))) << c.path;
    }
  }
  for (const char* inside :
       {"/home/u/app/.claude/worktrees/x/sub", "/home/u/app/.claude/worktrees/",
        "/home/u/app/.claude/worktrees///", "/home/u/app"}) {
    EXPECT_FALSE(claude_worktree_root(inside)) << inside;
    EXPECT_FALSE(git::is_agent_worktree("/home/u/app", inside)) << inside;
  }
}

}  // namespace
}  // namespace nolm::store

namespace nolm::store {
namespace {

namespace fs = std::filesystem;

// A session of the repair: its folders, branch and worktree fields.
records::SessionIndexItem session(std::string id, std::string cwd, std::string project,
                                  std::optional<std::string> worktree = std::nullopt,
                                  std::optional<std::string> branch = std::nullopt) {
  records::SessionIndexItem item;
  item.session_id = std::move(id);
  item.cwd = std::move(cwd);
  item.project_path = std::move(project);
  item.worktree_name = std::move(worktree);
  item.branch = std::move(branch);
  return item;
}

class WorktreeRepair : public ::testing::Test {
 protected:
  std::string folder(const std::string& name) {
    fs::path path = dir_.path() / name;
    fs::create_directories(path);
    return path.string();
  }
  std::string gone(const std::string& name) { return (dir_.path() / name).string(); }
  nolm::testing::TempDir dir_;
};

TEST_F(WorktreeRepair, AVanishedWorktreePointsBackAtTheFirstFolderInOrder) {
  std::string project = folder("p");
  std::string other = folder("q");
  std::string worktree = project + "/.claude/worktrees/w1";
  std::string other_worktree = other + "/.claude/worktrees/w2";
  struct Case {
    const char* what;
    records::SessionIndexItem before;
    std::optional<std::string> moved_to;  // none: left as it was
  };
  std::vector<Case> cases = {
      // R1: the project of the recorded project path.
      {"both paths in the worktree", session("a", worktree, worktree, "w1"), project},
      // R1 before the project path itself, and before R2.
      {"project path in a worktree of q", session("b", worktree, other_worktree, "w1"), other},
      // The project path when it holds no worktree marker.
      {"plain project path", session("c", worktree, project, "w1"), project},
      // R2 when the project path is gone too.
      {"only the folder's project", session("d", worktree, gone("old"), "w1"), project},
      // Nothing to point at: step 1 leaves it.
      {"no folder left", session("e", gone("x"), gone("y"), "w1"), std::nullopt},
      // A fork in its own worktree is never touched.
      {"own fork",
       [&] {
         auto s = session("f", worktree, worktree, "w1");
         s.fork_from = "a";
         return s;
       }(),
       std::nullopt},
      // A fork without a worktree name is repaired like any other session.
      {"fork without worktree",
       [&] {
         auto s = session("g", worktree, worktree);
         s.fork_from = "a";
         return s;
       }(),
       project},
      // A folder that exists needs nothing.
      {"folder still there", session("h", project, project, "w1"), std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<records::SessionIndexItem> list{c.before};
    bool changed = repair_worktree_sessions(list);
    EXPECT_EQ(changed, c.moved_to.has_value()) << c.what;
    const auto& after = list[0];
    if (!c.moved_to) {
      EXPECT_EQ(after, c.before) << c.what;
      continue;
    }
    EXPECT_EQ(after.cwd, *c.moved_to) << c.what;
    EXPECT_EQ(after.project_path, *c.moved_to) << c.what;
    EXPECT_EQ(after.worktree_name, std::nullopt) << c.what;
    EXPECT_TRUE(after.worktree_removed) << c.what;
  }
}

TEST_F(WorktreeRepair, ABranchLeftFromAWorktreeIsMarkedOnlyWhenNamedSo) {
  std::string project = folder("p");
  struct Case {
    records::SessionIndexItem before;
    bool marked;
  };
  std::vector<Case> cases = {
      {session("a", project, project, std::nullopt, "worktree-x"), true},
      {session("b", project, project, std::nullopt, "worktree-"), true},
      {session("c", project, project, std::nullopt, "worktree"), false},
      {session("d", project, project, std::nullopt, "main"), false},
      {session("e", project, project, std::nullopt, "Worktree-x"), false},
      {session("f", project, project, std::nullopt, std::nullopt), false},
      // Only in the project folder itself, and only without a worktree name.
      {session("g", folder("p/sub"), project, std::nullopt, "worktree-x"), false},
      {session("h", project, project, "w", "worktree-x"), false},
      // A folder gone with no folder to point at is still marked by its branch.
      {session("i", gone("x"), gone("x"), std::nullopt, "worktree-x"), true},
  };
  for (const auto& c : cases) {
    std::vector<records::SessionIndexItem> list{c.before};
    EXPECT_EQ(repair_worktree_sessions(list), c.marked) << c.before.session_id;
    EXPECT_EQ(list[0].worktree_removed, c.marked) << c.before.session_id;
    auto expected = c.before;
    expected.worktree_removed = c.marked;
    EXPECT_EQ(list[0], expected) << c.before.session_id;
  }
}

TEST_F(WorktreeRepair, ASecondRunChangesNothing) {
  std::string project = folder("p");
  std::string worktree = project + "/.claude/worktrees/w1";
  std::vector<records::SessionIndexItem> list = {
      session("a", worktree, worktree, "w1"),
      session("b", project, project, std::nullopt, "worktree-b"),
      session("c", project, project),
  };
  EXPECT_TRUE(repair_worktree_sessions(list));
  auto once = list;
  EXPECT_FALSE(repair_worktree_sessions(list));
  EXPECT_EQ(list, once);
}

}  // namespace
}  // namespace nolm::store
