// The start's sweep of worktrees that a crash left between their making and
// their session's index entry, against a real repository: what no entry
// names goes with the branch made for it, what an entry names stays.
#include "engine/unfinished_worktrees.h"

#include <gtest/gtest.h>

#include "engine_support.h"
#include "git/worktrees.h"
#include "store/session_index.h"
#include "store/session_updates.h"
#include "store/unfinished.h"
#include "support/git_repo.h"

namespace nolm::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using nolm::testing::git_in;

// Builds a real repository below home() and gives each test the three things a crash can leave out
// of step: the note, the worktree with its branch, and the index entry.
class UnfinishedWorktrees : public EngineTest {
 protected:
  UnfinishedWorktrees() {
    nolm::testing::init_repo(project());
    // A worktree needs a commit to start from, so the repository gets one before any test runs.
    nolm::testing::commit_file(project(), "notes.txt", "first\n");
  }
  fs::path project() const { return home() / "proj"; }
  std::string folder(const std::string& name) const {
    return (git::claude_worktrees_dir(project()) / name).string();
  }
  void record(const std::string& id, std::optional<std::string> worktree,
              std::optional<std::string> branch) {
    records::SessionIndexItem item;
    item.session_id = id;
    item.project_path = project().string();
    // `worktree` is read here and moved from on the next line, so this order matters. Without a
    // worktree the session simply runs in the project folder.
    item.cwd = worktree ? folder(*worktree) : project().string();
    item.worktree_name = std::move(worktree);
    item.branch = std::move(branch);
    item.title = id;
    item.created = "2026-01-02T03:04:05.678Z";
    item.modified = item.created;
    ASSERT_TRUE(run(store::add_session(item)));
  }
  // Writes the note that is made before the worktree itself. A null branch says that the worktree
  // made no branch of its own, so the sweep has none to remove.
  fs::path note(const std::string& session, const std::string& name,
                std::optional<std::string> branch) {
    auto file = run(note_worktree(WorktreeNote{.session_id = session,
                                               .project = project().string(),
                                               .name = name,
                                               .branch = std::move(branch)}));
    EXPECT_TRUE(file) << file.error();
    return file.value_or(fs::path());
  }
  bool has_branch(const std::string& branch) {
    // git prints nothing for a branch that does not exist, so empty output means it is gone.
    return !git_in(project(), {"branch", "--list", branch}).empty();
  }
  size_t notes_left() { return run(store::unfinished_notes("worktree")).size(); }
};

TEST_F(UnfinishedWorktrees, WhatNoSessionNamesGoesWithTheBranchMadeForIt) {
  git_in(project(), {"branch", "feature"});  // the user's own, never touched
  // Each case stops at a different point: noted only, made, or recorded. The folder and the branch
  // are judged apart, as w5 shows: its entry names just the branch, so the folder goes and the
  // branch stays.
  struct Case {
    std::string what;
    std::string name;
    std::optional<std::string> branch;  // noted as made with the worktree
    bool made;                          // the kill came after git made it
    std::string entry;                  // a session recorded meanwhile, if any
    bool entry_has_worktree;            // ...with the worktree, or only its branch
    bool folder_kept;
    bool branch_kept;
  } cases[] = {
      {"made, never recorded", "w1", "worktree-w1", true, "", false, false, false},
      {"recorded under its session", "w2", "worktree-w2", true, "s-w2", true, true, true},
      {"named by another session's entry", "w3", "worktree-w3", true, "other-w3", true, true, true},
      {"never made", "w4", "worktree-w4", false, "", false, false, false},
      {"its branch named by another session", "w5", "worktree-w5", true, "other-w5", false, false,
       true},
      {"on a branch it did not make", "w6", std::nullopt, true, "", false, false, true},
  };
  // The steps follow the order of a real start: note, worktree, entry. All cases are set up before
  // the one sweep, so it must tell them apart side by side.
  for (const Case& c : cases) {
    note("s-" + c.name, c.name, c.branch);
    if (c.made) {
      // This makes the folder and a branch named "worktree-" plus the name, starting from main.
      // That holds for w6 too, whose note merely leaves the branch out.
      ASSERT_TRUE(run(git::add_worktree(project(), c.name, "main")));
    }
    if (!c.entry.empty())
      record(c.entry, c.entry_has_worktree ? std::optional(c.name) : std::nullopt,
             "worktree-" + c.name);
  }
  run(undo_unfinished_worktrees());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fs::exists(folder(c.name)), c.folder_kept);
    // A worktree that was never made has no branch to find, whatever the table says, hence the
    // `made` in the condition.
    EXPECT_EQ(has_branch("worktree-" + c.name), c.made && c.branch_kept);
    // git keeps its own list of worktrees. Deleting the folder alone would leave a stale record
    // there, so the list is checked as well.
    EXPECT_EQ(git_in(project(), {"worktree", "list"}).find(folder(c.name)) != std::string::npos,
              c.folder_kept);
  }
  EXPECT_TRUE(has_branch("feature"));
  // Notes go for the kept worktrees too: once the sweep has decided, there is nothing left to
  // undo.
  EXPECT_EQ(notes_left(), 0u);
}

TEST_F(UnfinishedWorktrees, NothingGoesWhileTheIndexCannotBeRead) {
  note("s-1", "w1", "worktree-w1");
  ASSERT_TRUE(run(git::add_worktree(project(), "w1", "main")));
  fs::create_directories(home() / "sessions");
  // "[{" is cut-off JSON, so reading the index fails instead of giving an empty list. An empty
  // list would mean that no session names w1, and the worktree would be removed.
  nolm::testing::write_file(home() / "sessions" / "index.json", "[{");
  // Without this the sweep could be answered from memory and never meet the broken file.
  store::forget_index_cache_for_tests();
  run(undo_unfinished_worktrees());
  EXPECT_TRUE(fs::exists(folder("w1")));
  EXPECT_TRUE(has_branch("worktree-w1"));
  EXPECT_EQ(notes_left(), 1u);  // tried again at the next start
}

}  // namespace
}  // namespace nolm::engine
