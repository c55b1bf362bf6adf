// The interface's diff and undo of one lesson, over real bot folders: the
// refusals that come before any git command, the texts before and after, and
// an undo that commits exactly one reversal or leaves the folder as it was.
#include "bots/learn/lesson_undo.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bots/bot_history.h"
#include "bots/learning.h"
#include "bots_support.h"
#include "events/event_sink.h"

namespace nolm::bots {
namespace {

namespace fs = std::filesystem;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::write_file;
using testing::run;

// Each test starts from one bot whose AGENTS.md is already committed, and from two sessions:
// "chat" in the bot's folder and "task" in a project elsewhere. Tests make history with lesson,
// then call undo with the id it returned.
class LessonUndo : public testing::BotsTest {
 protected:
  LessonUndo() {
    bot_ = make_bot("bot-a", "Ada");
    // Written before the history starts, so these rules belong to the first commit, the one
    // without a parent.
    write_file(folder() / "AGENTS.md", "# Rules\n- one\n- two\n- three\n- four\n- five\n");
    save({bot_});
    EXPECT_TRUE(run(start_bot_history(bot_)));
    // The two sessions differ in their folder, and only the one in the bot's own folder may see or
    // undo lessons.
    index({item("chat", bot_.path), item("task", (home() / "project").string())});
  }
  fs::path folder() const { return bot_.path; }
  // Writes the file and commits it in the bot's name; the commit's id.
  std::string lesson(const std::string& path, const std::string& text) {
    fs::create_directories((folder() / path).parent_path());
    write_file(folder() / path, text);
    // Commits whatever differs in the folder, not just this path; one test relies on that to
    // commit a removal along with another file.
    auto made = run(commit_bot_folder(bot_, std::nullopt));
    EXPECT_TRUE(made && *made);
    // With nothing to commit there is no id: the check above fails the test, and the empty string
    // avoids reading a value that is not there.
    return made && *made ? **made : std::string();
  }
  int commits() const { return std::stoi(git_in(folder(), {"rev-list", "--count", "HEAD"})); }
  Result<std::string> undo(const std::string& commit, const std::string& path,
                           const std::string& session = "chat") {
    return run(undo_lesson_change(session, commit, path));
  }

  Bot bot_;
};

TEST_F(LessonUndo, RefusalsComeBeforeAnyGitCommand) {
  // Read before PATH is replaced, since this call needs git itself.
  const std::string good = git_in(folder(), {"rev-parse", "HEAD"});
  // With no git to find, any git command would fail "could not run git".
  nolm::testing::TempDir empty;
  nolm::testing::ScopedEnv path("PATH", empty.path().c_str());
  struct Case {
    std::string session, commit, path, error;
  };
  const std::string owner = "not a lesson of this bot's";
  // All rows but the last two break the check on the id or the path in a session that is allowed;
  // the last two have a valid id and path, so only the session can be at fault.
  const std::vector<Case> cases = {
      {"chat", good.substr(0, 6), "AGENTS.md", owner},
      {"chat", std::string(65, 'a'), "AGENTS.md", owner},
      {"chat", "abcdefg", "AGENTS.md", owner},
      {"chat", good, "../AGENTS.md", owner},
      {"chat", good, "./AGENTS.md", owner},
      {"chat", good, (folder() / "AGENTS.md").string(), owner},
      {"chat", good, "docs/plan.md", owner},
      {"task", good, "AGENTS.md", "that session is no bot's chat"},
      {"nobody", good, "AGENTS.md", "no such session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + " " + c.commit + " " + c.path);
    // The diff and the undo must refuse alike, with the same words.
    auto diff = run(learned_diff(c.session, c.commit, c.path));
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error(), c.error);
    auto undone = undo(c.commit, c.path, c.session);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), c.error);
  }
}

TEST_F(LessonUndo, TheDiffShowsTheFileBeforeAndAfter) {
  const std::string first = git_in(folder(), {"rev-parse", "HEAD"});
  const std::string added = lesson("memory/host.md", "db1\n");
  const std::string changed = lesson("memory/host.md", "db2\n");
  // Not committed by itself: the next call to lesson commits it together with other.md, so that
  // commit is the one that removed host.md.
  fs::remove(folder() / "memory/host.md");
  const std::string removed = lesson("memory/other.md", "x\n");

  struct Case {
    std::string commit, path, before, after;
  };
  // A side on which the file did not exist is an empty text, not an error: before the first commit
  // or an addition, and after a removal. The third row also shows that a seven-digit id is enough.
  const std::vector<Case> cases = {
      {first, "AGENTS.md", "", read_file(folder() / "AGENTS.md")},  // the first commit
      {added, "memory/host.md", "", "db1\n"},
      {changed.substr(0, 7), "memory/host.md", "db1\n", "db2\n"},
      {removed, "memory/host.md", "db2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    auto diff = run(learned_diff("chat", c.commit, c.path));
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(diff->path, c.path);
    EXPECT_EQ(diff->before, c.before);
    EXPECT_EQ(diff->after, c.after);
  }
}

TEST_F(LessonUndo, UndoingTheOnlyLessonInAFolderKeepsTheFolder) {
  const std::string commit = lesson("memory/host.md", "db1\n");
  auto undone = undo(commit, "memory/host.md");
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_FALSE(fs::exists(folder() / "memory/host.md"));
  // Git drops a folder once its last file is gone, so the undo has to see that it is still there
  // afterwards. Git does not track empty folders, which is why the status below stays empty.
  EXPECT_TRUE(fs::is_directory(folder() / "memory"));
  EXPECT_EQ(git_in(folder(), {"status", "--porcelain"}), "");
}

TEST_F(LessonUndo, AnUndoCommitsOneReversalAndASecondFindsItChanged) {
  const std::string rules = read_file(folder() / "AGENTS.md");
  const std::string commit = lesson("AGENTS.md", rules + "- never push to main\n");
  // Counted after the lesson's commit, so the undo must add exactly one to it.
  const int before = commits();

  auto undone = undo(commit, "AGENTS.md");
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(*undone, "AGENTS.md");
  EXPECT_EQ(read_file(folder() / "AGENTS.md"), rules);
  EXPECT_EQ(commits(), before + 1);
  EXPECT_EQ(
      git_in(folder(), {"log", "-1", "--format=%an <%ae>|%s"}),
      "Ada <bot-a@bots.nolm.invalid>|Undone by the user: AGENTS.md from " + commit.substr(0, 7));
  // An empty status means that neither the index nor the files differ from the new commit.
  EXPECT_EQ(git_in(folder(), {"status", "--porcelain"}), "");

  // The rule is already gone, so there is nothing left for the same reversal to apply to. The
  // refusal must leave no patch file, no edit and no commit behind.
  auto again = undo(commit, "AGENTS.md");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "AGENTS.md has changed since; ask the bot to undo it");
  EXPECT_FALSE(fs::exists(folder() / ".git" / "nolm-undo.patch"));
  EXPECT_EQ(read_file(folder() / "AGENTS.md"), rules);
  EXPECT_EQ(commits(), before + 1);
}

TEST_F(LessonUndo, RefusesWhileTheBotChangesTheFileOrTheCommitNeverTouchedIt) {
  const std::string rules = read_file(folder() / "AGENTS.md");
  const std::string commit = lesson("AGENTS.md", rules + "- never push to main\n");
  const std::string other = lesson("memory/x.md", "x\n");
  const int before = commits();

  // An edit without a commit, as during a turn. The undo must refuse and keep the edit, since it
  // belongs to the bot's unfinished work.
  write_file(folder() / "AGENTS.md", rules + "- never push to main\n- mid-turn\n");
  auto busy = undo(commit, "AGENTS.md");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "the bot is changing this file now; try again once its turn ends");
  EXPECT_EQ(read_file(folder() / "AGENTS.md"), rules + "- never push to main\n- mid-turn\n");
  // Brings back the committed text; otherwise the calls below would be refused for the pending
  // edit and not for their own reasons.
  git_in(folder(), {"checkout", "--", "AGENTS.md"});

  // This commit exists but changed only memory/x.md, so it holds nothing to undo for AGENTS.md.
  auto untouched = undo(other, "AGENTS.md");
  ASSERT_FALSE(untouched);
  EXPECT_EQ(untouched.error(), "that change is not in this bot's history");
  // Sixteen hex digits pass the check on the form of an id, so the request gets as far as git,
  // whose own error comes back with the "git: " prefix.
  auto unknown = undo("0123456789abcdef", "AGENTS.md");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("git: ")) << unknown.error();
  EXPECT_EQ(commits(), before);
  EXPECT_FALSE(fs::exists(folder() / ".git" / "nolm-undo.patch"));
}

TEST_F(LessonUndo, ALessonOnInstructionsMdIsUndoneOnAgentsMdOnceMoved) {
  fs::remove(folder() / "AGENTS.md");
  const std::string old_rules = "# Rules\n- one\n";
  lesson("INSTRUCTIONS.md", old_rules);
  // The rule names the old file on purpose: turning the patch toward AGENTS.md must not alter this
  // text, or the reversal would no longer match the line.
  const std::string commit = lesson("INSTRUCTIONS.md", old_rules + "- mention INSTRUCTIONS.md\n");
  // The folder migration moved it since.
  fs::rename(folder() / "INSTRUCTIONS.md", folder() / "AGENTS.md");
  // Writes the same text back just to commit the move; left uncommitted, it would look like a
  // change the bot is still making.
  lesson("AGENTS.md", read_file(folder() / "AGENTS.md"));

  auto undone = undo(commit, "INSTRUCTIONS.md");
  ASSERT_TRUE(undone) << undone.error();
  // The path that was really changed is returned, not the one asked for, and the commit message
  // names it too.
  EXPECT_EQ(*undone, "AGENTS.md");
  EXPECT_EQ(read_file(folder() / "AGENTS.md"), old_rules);
  EXPECT_FALSE(fs::exists(folder() / "INSTRUCTIONS.md"));
  EXPECT_EQ(git_in(folder(), {"log", "-1", "--format=%s"}),
            "Undone by the user: AGENTS.md from " + commit.substr(0, 7));
}

TEST_F(LessonUndo, ALessonNotInUtf8IsUndoneByteForByte) {
  // The byte e9 followed by a space is not valid UTF-8. A step that repaired or re-encoded the
  // text would change it, and the patch would then fail to apply or restore other bytes.
  const std::string before = "caf\xe9 au lait\n";
  lesson("memory/menu.md", before);
  const std::string commit = lesson("memory/menu.md", "caf\xe9 noir\n");
  auto undone = undo(commit, "memory/menu.md");
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(read_file(folder() / "memory/menu.md"), before);
  EXPECT_EQ(git_in(folder(), {"status", "--porcelain"}), "");
}

// The undo and a turn's commit reach the folder at once, in whichever order
// the runtime gives: each commits only its own change, so the reversal never
// lands in the bot's turn and the turn's file never in the undo.
TEST_F(LessonUndo, AnUndoAndATurnsCommitAtOnceEachCommitOnlyTheirOwn) {
  events::EventSink sink;
  auto& rt = runtime::Runtime::global();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Each successful undo restores these rules, so every round starts from the same text.
    const std::string rules = read_file(folder() / "AGENTS.md");
    const std::string rule = "- rule " + std::to_string(round) + "\n";
    // Must come before the turn's file is written: lesson commits the whole folder and would take
    // that file into its own commit.
    const std::string commit = lesson("AGENTS.md", rules + rule);
    const std::string turn_file = "memory/turn-" + std::to_string(round) + ".md";
    fs::create_directories(folder() / "memory");
    write_file(folder() / turn_file, "noted\n");
    const int before = commits();

    // Both are started before either is waited for, so they can overlap. Six rounds give different
    // orders a chance to occur.
    auto undone = boost::asio::co_spawn(
        rt.executor(), undo_lesson_change("chat", commit, "AGENTS.md"), boost::asio::use_future);
    auto learned = boost::asio::co_spawn(
        rt.executor(), learn_after_turn(TurnFacts{}, bot_.path, sink), boost::asio::use_future);
    // Both results are collected before the first assertion: a failed ASSERT leaves the test at
    // once, and the sink would be gone while the other task could still be using it.
    auto undo_result = undone.get();
    auto learn_result = learned.get();
    ASSERT_TRUE(undo_result) << undo_result.error();
    ASSERT_TRUE(learn_result && learn_result->commit);
    ASSERT_EQ(learn_result->files.size(), 1u);
    EXPECT_EQ(learn_result->files[0].path, turn_file);

    // One commit from each side: a single one would mean that one of them had swept up the other's
    // change.
    EXPECT_EQ(commits(), before + 2);
    EXPECT_EQ(read_file(folder() / "AGENTS.md"), rules);
    EXPECT_EQ(git_in(folder(), {"status", "--porcelain"}), "");
    const std::string undo_subject = "Undone by the user: AGENTS.md from " + commit.substr(0, 7);
    // Either may have committed first, so the last two commits are told apart by their subject,
    // not by their position.
    for (const char* rev : {"HEAD", "HEAD~1"}) {
      const std::string subject = git_in(folder(), {"log", "-1", "--format=%s", rev});
      const std::string touched =
          git_in(folder(), {"show", "--format=", "--name-only", "--no-renames", rev});
      EXPECT_EQ(touched, subject == undo_subject ? "AGENTS.md" : turn_file)
          << rev << " " << subject;
    }
  }
}

}  // namespace
}  // namespace nolm::bots
