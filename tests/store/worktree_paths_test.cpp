#include "store/worktree_paths.h"

#include <gtest/gtest.h>

#include "git/worktrees.h"
#include "store/utilities.h"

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
  for (const char* inside : {"/home/u/app/.claude/worktrees/x/sub", "/home/u/app/.claude/worktrees/",
                             "/home/u/app/.claude/worktrees///", "/home/u/app"}) {
    EXPECT_FALSE(claude_worktree_root(inside)) << inside;
    EXPECT_FALSE(git::is_agent_worktree("/home/u/app", inside)) << inside;
  }
}

}  // namespace
}  // namespace nolm::store
