// The index entries of new and forked sessions: titles, branches and folders.

#include "git/session_items.h"

#include <gtest/gtest.h>

namespace nolm::git {
namespace {

// Checks how index entries are filled for new and forked sessions, from plain values and with no
// repository on disk. Titles are tested alone first, then whole entries, then the branch shown for
// an entry. The helper repeats one character n times; the character is a string, so a letter of
// several bytes still counts once.
std::string chars(size_t n, const std::string& one = "a") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += one;
  return out;
}

TEST(SessionItemsTest, TitlesFromThePrompt) {
  // The limit is 60 characters, not bytes: sixty two-byte letters stay whole. Blanks at both ends
  // go and a line feed inside becomes a blank. A cut title is 60 characters and an ellipsis, 61 in
  // all.
  const std::pair<std::string, std::string> cases[] = {
      {chars(60), chars(60)},
      {chars(61), chars(60) + "\u2026"},
      {chars(61, "\u00e9"), chars(60, "\u00e9") + "\u2026"},
      {"\n\n  fix the\nbuild\n", "fix the build"},
      {chars(59) + " b", chars(59) + " \u2026"},  // the first 60 characters, a blank among them
      {"   ", ""},
  };
  for (const auto& [prompt, title] : cases) EXPECT_EQ(title_from_prompt(prompt), title) << prompt;
}

TEST(SessionItemsTest, ForkTitles) {
  // The suffix takes 7 characters, so a title of 53 just fits into 60. A longer one keeps 52 and
  // gets an ellipsis: 52 + 1 + 7 = 60. With 51 letters and two blanks the head of 52 ends in a
  // blank, which is dropped. A title that fits and already has the suffix is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"Fix it", "Fix it (fork)"},
      {"Fix it (fork)", "Fix it (fork)"},
      {chars(53), chars(53) + " (fork)"},
      {chars(70), chars(52) + "\u2026 (fork)"},
      // Trailing white space of the head goes before the ellipsis, a
      // no-break or ideographic space as well; an inner one stays.
      {chars(51) + "  x" + chars(10), chars(51) + "\u2026 (fork)"},
      {chars(50) + "\u00a0\u3000" + chars(10), chars(50) + "\u2026 (fork)"},
      {"a  " + chars(49) + " " + chars(10), "a  " + chars(49) + "\u2026 (fork)"},
      {chars(60, " ") + "x", "\u2026 (fork)"},
      {chars(70) + " (fork)", chars(52) + "\u2026 (fork)"},
  };
  for (const auto& [title, fork] : cases) EXPECT_EQ(fork_title(title), fork) << title;
}

TEST(SessionItemsTest, NewSessionItem) {
  NewSession session;
  session.session_id = "s1";
  session.harness = records::HarnessKind::Kind::Codex;
  session.cwd = "/p/.claude/worktrees/w";
  session.project_path = "/p";
  session.worktree = "w";
  // Set so that it can lose: while there is a worktree, the branch is made from the worktree's
  // name.
  session.branch = "ignored";
  session.prompt = "do it";
  session.model = "m";
  session.fast = true;
  session.parent_session_id = "parent";
  auto item = new_session_item(session);
  EXPECT_EQ(item.session_id, "s1");
  EXPECT_EQ(item.cwd, "/p/.claude/worktrees/w");
  EXPECT_EQ(item.branch, "worktree-w");
  EXPECT_EQ(item.worktree_name, "w");
  EXPECT_FALSE(item.worktree_removed);
  EXPECT_EQ(item.title, "do it");
  EXPECT_FALSE(item.title_locked);
  EXPECT_TRUE(item.fast);
  EXPECT_EQ(item.parent_session_id, "parent");
  // A new entry has not been changed yet, so both times must be the same value, not two readings
  // of the clock.
  EXPECT_EQ(item.created, item.modified);
  EXPECT_EQ(item.created.size(), 24u);
  EXPECT_TRUE(item.issues.empty());
  EXPECT_EQ(item.fork_from, std::nullopt);

  // Without a worktree the given branch is used, and once that is gone too the entry has none.
  session.worktree.reset();
  EXPECT_EQ(new_session_item(session).branch, "ignored");
  EXPECT_EQ(new_session_item(session).worktree_name, std::nullopt);
  session.branch.reset();
  EXPECT_EQ(new_session_item(session).branch, std::nullopt);
}

TEST(SessionItemsTest, ForkSessionItem) {
  records::SessionIndexItem parent;
  parent.session_id = "p1";
  parent.project_path = "/p";
  parent.cwd = "/p/.claude/worktrees/old";
  parent.worktree_name = "old";
  parent.branch = "worktree-old";
  // Already ends in the suffix, so the fork keeps the title unchanged.
  parent.title = "Work (fork)";
  parent.title_locked = true;
  parent.switched = true;
  parent.thread_id = "t";
  parent.pinned = true;
  parent.status = records::SessionStatus::InProgress;

  auto moved = fork_session_item(parent, "f1", "new");
  // With a new worktree the folder and branch come from its name. The lock on the title and the
  // switched flag are carried over; the thread, the pin and the running status belong to the
  // parent and are not.
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->cwd,
            "/p/.claude/worktrees/new");  // the parent project's folder, not the parent's worktree
  EXPECT_EQ(moved->branch, "worktree-new");
  EXPECT_EQ(moved->worktree_name, "new");
  EXPECT_EQ(moved->title, "Work (fork)");
  EXPECT_EQ(moved->fork_from, "p1");
  EXPECT_TRUE(moved->title_locked);
  EXPECT_TRUE(moved->switched);
  EXPECT_EQ(moved->thread_id, std::nullopt);
  EXPECT_FALSE(moved->pinned);
  EXPECT_EQ(moved->status, records::SessionStatus::Idle);

  // The parent now stands for a session whose worktree was removed: it is back in the project's
  // folder but still has its old branch. A fork without a worktree takes all of that over, the
  // removed flag included.
  parent.worktree_name.reset();
  parent.worktree_removed = true;
  parent.cwd = "/p";
  auto same = fork_session_item(parent, "f2", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->cwd, "/p");
  EXPECT_EQ(same->branch, "worktree-old");
  EXPECT_EQ(same->worktree_name, std::nullopt);
  EXPECT_TRUE(same->worktree_removed);

  // Put into the path, this name would leave the worktrees folder: "/p/.claude/worktrees/../x" is
  // "/p/.claude/x".
  auto hostile = fork_session_item(parent, "f3", "../x");
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error(), "'../x' is not a usable worktree name");
}

TEST(SessionItemsTest, SessionGitBranch) {
  records::SessionIndexItem item;
  item.branch = "topic";
  EXPECT_EQ(session_git_branch(item), "topic");
  item.worktree_name = "w";
  EXPECT_EQ(session_git_branch(item), "worktree-w");
  // The worktree's name is still set, but the flag outranks it and the stored branch counts again.
  item.worktree_removed = true;
  EXPECT_EQ(session_git_branch(item), "topic");
}

}  // namespace
}  // namespace nolm::git
