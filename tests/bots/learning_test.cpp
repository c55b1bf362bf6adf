// Learning after a bot's turn, over real bot folders with git: the commit
// in the bot's name and the lesson files it lists, the caps, the rules guard
// of a review, and a name the bot noted for the user shared with the others.
#include "bots/learning.h"

#include <gtest/gtest.h>

#include "bots/bot_history.h"
#include "bots_support.h"
#include "events/event_sink.h"

namespace nolm::bots {
namespace {

namespace fs = std::filesystem;
using nolm::testing::git_in;
using nolm::testing::read_file;
using nolm::testing::write_file;
using testing::run;

// Works on real folders: bot_with makes a bot and its first commit, write changes files as a turn
// would, and learn runs the code under test on whatever differs from that commit. Expected commit
// counts therefore start at one for each bot.
class Learning : public testing::BotsTest {
 protected:
  // A bot with its history started over `files` (path, text).
  Bot bot_with(const std::string& id, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& files) {
    // The files go in before the history starts, so the first commit holds them. Written after it,
    // they would count as the turn's own changes, and a quiet turn would find something to commit.
    Bot bot = make_bot(id, name);
    for (const auto& [path, text] : files) write(bot, path, text);
    // The list keeps growing and is saved whole, so a bot made earlier in the test is still listed
    // when a later one is added; the test of the shared name needs all three.
    bots_.push_back(bot);
    save(bots_);
    EXPECT_TRUE(run(start_bot_history(bot)));
    return bot;
  }
  static void write(const Bot& bot, const std::string& path, const std::string& text) {
    // Parent folders are made first, so a nested path such as memory/host.md needs no setup. An
    // existing file is overwritten whole, never appended to.
    fs::create_directories((fs::path(bot.path) / path).parent_path());
    write_file(fs::path(bot.path) / path, text);
  }
  std::optional<LearnResult> learn(const Bot& bot, TurnFacts facts = {}) {
    // Only the folder's path is passed, so the bot has to be found from it; an empty optional
    // means that the path belongs to no bot.
    return run(learn_after_turn(std::move(facts), bot.path, sink_));
  }
  static std::string head(const Bot& bot) { return git_in(bot.path, {"rev-parse", "HEAD"}); }
  static int commits(const Bot& bot) {
    // Counts the commits reachable from HEAD. Output that does not begin with a number makes stoi
    // throw, which fails the test instead of giving a false count.
    return std::stoi(git_in(bot.path, {"rev-list", "--count", "HEAD"}));
  }

  events::EventSink sink_;
  std::vector<Bot> bots_;
};

using Row = std::tuple<std::string, std::string, std::string, std::string>;
std::vector<Row> rows(const LearnResult& result) {
  // Flattened to tuples so that one comparison covers the fields and the order of the files
  // together.
  std::vector<Row> out;
  for (const auto& f : result.files) out.emplace_back(f.path, f.kind, f.change, f.summary);
  return out;
}

TEST_F(Learning, ListsTheCommitsLessonFilesInGitsOrderWithTheirKinds) {
  const Bot ada = bot_with("bot-a", "Ada",
                           {{"AGENTS.md", "# Rules\n- Keep it short\n"},
                            {".claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\nSteps\n"},
                            {".claude/skills/deploy/run.sh", "#!/bin/sh\n"}});
  write(ada, "memory/host.md", "The host is db1\n");
  write(ada, ".claude/skills/deploy/SKILL.md", "---\nname: deploy\n---\nSteps, then check\n");
  write(ada, ".claude/skills/deploy/run.sh", "#!/bin/sh\nmake deploy\n");
  write(ada, "AGENTS.md", "# Rules\n- Keep it short\n- **Never** push to main\n");
  // Committed with the rest but left out of the listed files, as its path is no lesson's.
  write(ada, "notes.txt", "not a lesson\n");

  auto result = learn(ada);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->commit);
  EXPECT_EQ(*result->commit, head(ada));
  // Git sorts paths by byte: "." comes before "A", and "A" before "m"; within the skill, "S" comes
  // before "r". The rule's summary has lost its bullet and bold marks, and the memory file, having
  // no description, goes by its file name.
  EXPECT_EQ(rows(*result),
            (std::vector<Row>{
                {".claude/skills/deploy/SKILL.md", "skill", "changed", "The deploy skill"},
                {".claude/skills/deploy/run.sh", "skill", "changed", "run.sh in the deploy skill"},
                {"AGENTS.md", "instructions", "changed", "Never push to main"},
                {"memory/host.md", "memory", "added", "host.md"},
            }));
  EXPECT_TRUE(result->notes.empty());
  // One commit in the bot's name, with the default message.
  EXPECT_EQ(commits(ada), 2);
  // Five files changed, notes.txt among them: the message names the first three in path order and
  // counts the other two.
  EXPECT_EQ(git_in(ada.path, {"log", "-1", "--format=%an <%ae>|%s"}),
            "Ada <bot-a@bots.nolm.invalid>|Update .claude/skills/deploy/SKILL.md, "
            ".claude/skills/deploy/run.sh, AGENTS.md and 2 more");
  auto event = learned_event(*result);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->commit, *result->commit);
  EXPECT_EQ(event->files, result->files);
}

TEST_F(Learning, CapsSummariesAndRemovedRules) {
  const Bot ada = bot_with(
      "bot-a", "Ada",
      {{"AGENTS.md", "- one\n- two\n"},
       {"memory/old.md", "---\ndescription: An old fact\n---\n" + std::string(5000, 'o')}});
  // One character over the 4000 cap, and below it exactly 4000: the cap itself is still allowed,
  // so only a.md gets a note.
  write(ada, "memory/a.md", std::string(4001, 'a'));
  write(ada, "memory/b.md", std::string(4000, 'b'));
  write(ada, ".claude/skills/s/SKILL.md", std::string(8001, 's'));
  // A removed file is never over its cap; its summary is of what it held.
  fs::remove(fs::path(ada.path) / "memory/old.md");
  write(ada, "AGENTS.md", "- one\n");  // only a deletion
  auto result = learn(ada);
  ASSERT_TRUE(result && result->commit);
  EXPECT_EQ(result->notes,
            (std::vector<std::string>{
                "`.claude/skills/s/SKILL.md` is 8001 characters, over its 8000 cap: trim it.",
                "`memory/a.md` is 4001 characters, over its 4000 cap: trim it."}));
  EXPECT_EQ(rows(*result),
            (std::vector<Row>{
                {".claude/skills/s/SKILL.md", "skill", "added", "The s skill"},
                {"AGENTS.md", "instructions", "changed", "Removed a rule from its instructions"},
                {"memory/a.md", "memory", "added", "a.md"},
                {"memory/b.md", "memory", "added", "b.md"},
                {"memory/old.md", "memory", "removed", "An old fact"},
            }));

  // A rule's first line: 140 characters whole, 141 cut to 140 and "…".
  write(ada, "AGENTS.md", "- one\n- " + std::string(140, 'x') + "\n");
  // Only AGENTS.md changed since the last commit, so it is files[0], and its one added line is the
  // 140-character rule.
  auto kept = learn(ada);
  ASSERT_TRUE(kept && !kept->files.empty());
  EXPECT_EQ(kept->files[0].summary, std::string(140, 'x'));
  // The x rule stays in place so that the diff adds only the y rule. Were the x line new as well,
  // the summary could come from it.
  write(ada, "AGENTS.md",
        "- one\n- " + std::string(140, 'x') + "\n- " + std::string(141, 'y') + "\n");
  auto cut = learn(ada);
  ASSERT_TRUE(cut && !cut->files.empty());
  EXPECT_EQ(cut->files[0].summary, std::string(140, 'y') + "…");
}

TEST_F(Learning, NoBotFolderYieldsNothingAndAQuietTurnNoCommit) {
  nolm::testing::TempDir elsewhere;
  write_file(elsewhere / "AGENTS.md", "x\n");
  // This bot was never saved, so its folder is unknown even though it holds an AGENTS.md.
  EXPECT_EQ(learn(Bot{.path = elsewhere.path().string()}), std::nullopt);
  EXPECT_FALSE(fs::exists(elsewhere / ".git"));  // no git ran there

  const Bot ada = bot_with("bot-a", "Ada", {{"AGENTS.md", "- one\n"}});
  TurnFacts facts;
  // A fact that differs from the default, so that the comparison below would notice facts that
  // were dropped or reset.
  facts.corrected = true;
  auto result = learn(ada, facts);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->commit, std::nullopt);
  EXPECT_TRUE(result->files.empty());
  EXPECT_EQ(result->facts, facts);  // passed through
  EXPECT_EQ(learned_event(*result), std::nullopt);
  EXPECT_EQ(commits(ada), 1);
}

// A review that the user did not join may only add rules; the user's word,
// and only the user's, lifts that.
TEST_F(Learning, TheRulesGuardOfAReview) {
  struct Case {
    // The turn's circumstances and text, then whether the old rules must come back. The second row
    // differs from the third only in user_wrote: an outside message alone does not lift the guard.
    std::string name;
    bool review, user_wrote, outside;
    std::string agents;  // what the turn wrote
    bool put_back;
  };
  const std::string before = "# Rules\n- one\n- two\n";
  // The first four rows replace "two" with "three", which takes a rule away. The last keeps both
  // rules and adds a line that begins with dashes; a diff shows it as "+--- new", which must not
  // be taken for a removal or a file header.
  const std::vector<Case> cases = {
      {"review", true, false, false, "# Rules\n- one\n- three\n", true},
      {"review joined by a task report", true, false, true, "# Rules\n- one\n- three\n", true},
      {"review the user wrote in", true, true, true, "# Rules\n- one\n- three\n", false},
      {"ordinary turn", false, true, true, "# Rules\n- one\n- three\n", false},
      {"review that only adds", true, false, false, "# Rules\n- one\n- two\n--- new\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id and name for each case give it a history of its own, so no case sees the files or
    // commits of the one before.
    const std::string number = std::to_string(++n);
    const Bot bot = bot_with("bot-" + number, "Bot " + number, {{"AGENTS.md", before}});
    write(bot, "AGENTS.md", c.agents);
    // Gives the turn something to commit even when the rules are put back; without it those cases
    // would have no commit to look at.
    write(bot, "memory/fact.md", "a fact\n");
    TurnFacts facts;
    facts.review = c.review;
    facts.user_wrote = c.user_wrote;
    facts.outside_message = c.outside;
    ::testing::internal::CaptureStderr();
    auto result = learn(bot, facts);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result && result->commit);
    EXPECT_EQ(read_file(fs::path(bot.path) / "AGENTS.md"), c.put_back ? before : c.agents);
    // The empty format leaves just the file names. Once put back, AGENTS.md equals its committed
    // text and so is absent from the commit.
    const std::string changed = git_in(bot.path, {"show", "--format=", "--name-only", "HEAD"});
    EXPECT_EQ(changed, c.put_back ? "memory/fact.md" : "AGENTS.md\nmemory/fact.md");
    const std::string line =
        "[bot learn] a review took a rule away from " + bot.name + "; put back";
    // Checked both ways: the line must be logged when rules were put back and must be missing
    // otherwise.
    EXPECT_EQ(logged.find(line) != std::string::npos, c.put_back) << logged;
  }
}

TEST_F(Learning, ANameNotedInUserMdGoesToEveryOtherBotOnce) {
  const Bot ada = bot_with("bot-a", "Ada", {{"AGENTS.md", "- one\n"}});
  const Bot bea = bot_with("bot-b", "Bea", {});
  const Bot cy = bot_with("bot-c", "Cy", {});
  events::EventCapture capture(sink_);
  // The bare "###" holds no name and is passed over; the next heading gives "Dee Smith", without
  // its trailing space.
  write(ada, "USER.md", "###\n## Dee Smith \nlikes tea\n");
  ASSERT_TRUE(learn(ada));
  EXPECT_EQ(read_file(home() / "bots" / ".user-name"), "Dee Smith");
  const std::string note =
      "[Nolm: The user asked to be called Dee Smith. Call them that from now on.]\n\n";
  // Taking the notices also empties them, which is what lets the later check for "" show that
  // nothing new was queued. Ada, who noted the name, gets none.
  EXPECT_EQ(take_folder_notices(bea.path), note);
  EXPECT_EQ(take_folder_notices(cy.path), note);
  EXPECT_EQ(take_folder_notices(ada.path), "");
  auto changed = [&] {
    int count = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : capture.events()) count += e.name == "bots_changed";
    return count;
  };
  EXPECT_EQ(changed(), 1);

  // The same name again: nothing queued, nothing emitted.
  write(ada, "USER.md", "###\n## Dee Smith \nlikes coffee\n");
  // The file did change, from tea to coffee, so this turn has something to commit; only the name
  // is the same.
  ASSERT_TRUE(learn(ada));
  EXPECT_EQ(take_folder_notices(bea.path), "");
  EXPECT_EQ(changed(), 1);
}

}  // namespace
}  // namespace nolm::bots
