// What a bot hears of its tasks since its last turn: the note's lines, the
// pending updates per bot, and where report_since_last_turn sends an update
// (the task's bot here, an act kept for a parent on another machine, or
// nobody).

#include "bots/task_updates.h"

#include <gtest/gtest.h>

#include "bots_support.h"
#include "remote/parent_reports.h"
#include "store/json_file.h"
#include "store/session_index.h"

namespace nolm::bots {
namespace {

using testing::run;

class TaskUpdatesTest : public testing::BotsTest {
 protected:
  TaskUpdatesTest() { forget_task_updates_for_tests(); }
  ~TaskUpdatesTest() override { forget_task_updates_for_tests(); }
  // Each entry titled, as the updates quote it.
  static records::SessionIndexItem item(const std::string& id, const std::string& cwd,
                                        std::optional<std::string> parent = std::nullopt) {
    auto entry = BotsTest::item(id, cwd, std::move(parent));
    entry.title = "Title of " + id;
    return entry;
  }
  void owed(std::vector<std::string> ids) {
    remote::ParentReports reports;
    reports.owed = std::move(ids);
    auto path = run(remote::parent_reports_path());
    ASSERT_TRUE(path);
    ASSERT_TRUE(run(store::write_json_file(*path, reports)));
  }
};

TEST_F(TaskUpdatesTest, TheNoteJoinsATasksLinesAndCleansItsTitle) {
  struct Case {
    TaskUpdate task;
    std::string line;
  } cases[] = {
      {{"t1", "Fix login", {"the user settled it"}},
       "- Task \"Fix login\" (t1): the user settled it."},
      {{"t1", "x", {"the user settled it", "the user deleted it"}},
       "- Task \"x\" (t1): the user settled it, then deleted it."},
      {{"t1", "x", {"its PR #4 was merged", "the user settled it", "the user deleted it"}},
       "- Task \"x\" (t1): its PR #4 was merged, then the user settled it, then deleted it."},
      {{"t1", "x", {"the user settled it", "its PR #4 was merged", "the user deleted it"}},
       "- Task \"x\" (t1): the user settled it, then its PR #4 was merged, then the user deleted "
       "it."},
  };
  for (const auto& c : cases) EXPECT_EQ(task_update_line(c.task), c.line);
  EXPECT_EQ(clean_task_title("a\"b]c\nd\re"), "a b c d e");
  EXPECT_EQ(since_last_turn_note({{"t1", "A", {"one"}}, {"t2", "B", {"two"}}}),
            "[Since your last turn, outside this chat:\n- Task \"A\" (t1): one.\n"
            "- Task \"B\" (t2): two.]\n\n");
}

TEST_F(TaskUpdatesTest, PendingUpdatesKeepEightTasksEachLineOnceUntilTaken) {
  const auto chat = item("chat", "/bots/ada");
  EXPECT_EQ(bot_task_updates(chat, "chat", "Ada", "the user settled it", std::nullopt),
            std::nullopt)
      << "the chat is not a task of itself";
  EXPECT_EQ(take_since_last_turn("/bots/ada"), std::nullopt);

  EXPECT_EQ(bot_task_updates(chat, "t0", "First \"one\"", "the user settled it", std::nullopt),
            "/bots/ada");
  EXPECT_TRUE(bot_task_updates(chat, "t0", "Renamed", "the user settled it", std::nullopt));
  EXPECT_TRUE(bot_task_updates(chat, "t0", "Renamed", "its PR #9 was merged", 9));
  for (int i = 1; i <= 8; ++i)
    bot_task_updates(chat, "t" + std::to_string(i), "T" + std::to_string(i), "the user deleted it",
                     std::nullopt);
  // Another spelling of the folder is the same bot.
  auto note = take_since_last_turn("/bots/ada/");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->find("(t0)"), std::string::npos) << "the ninth task drops the oldest: " << *note;
  EXPECT_NE(note->find("- Task \"T1\" (t1): the user deleted it.\n"), std::string::npos) << *note;
  EXPECT_TRUE(note->ends_with("- Task \"T8\" (t8): the user deleted it.]\n\n")) << *note;
  EXPECT_EQ(take_since_last_turn("/bots/ada"), std::nullopt);

  bot_task_updates(chat, "t0", "First \"one\"", "the user settled it", std::nullopt);
  bot_task_updates(chat, "t0", "Renamed", "the user settled it", std::nullopt);
  EXPECT_EQ(take_since_last_turn("/bots/ada"),
            "[Since your last turn, outside this chat:\n- Task \"First  one \" (t0): the user "
            "settled it.]\n\n");
}

TEST_F(TaskUpdatesTest, AnUpdateGoesToTheTasksBotOrIsKeptForTheParentElsewhere) {
  Bot ada = make_bot("a", "Ada");
  save({ada});
  const std::string work = (home() / "work").string();
  store::SessionList list = {item("chat", ada.path),   item("task", work, "chat"),
                             item("top", work),        item("mid", work, "top"),
                             item("low", work, "mid"), item("alone", work)};
  index(list);
  owed({"top"});
  nolm::testing::write_file(home() / "remote-tasks.json",
                            R"([{"machine":"m1","child":"far","parent":"chat"}])");

  // Below the bot's chat: its pending updates.
  auto local = run(report_since_last_turn(std::nullopt, "the user settled it", list[1]));
  ASSERT_TRUE(std::holds_alternative<LocalUpdate>(local));
  EXPECT_EQ(std::get<LocalUpdate>(local).folder, ada.path);
  // A task this machine runs elsewhere for the chat: the same bot.
  auto far = item("far", work);
  far.title = "Far \"away\"";
  auto elsewhere = run(report_since_last_turn(7, "the user merged its PR #7", far));
  ASSERT_TRUE(std::holds_alternative<LocalUpdate>(elsewhere));
  EXPECT_EQ(take_since_last_turn(ada.path),
            "[Since your last turn, outside this chat:\n"
            "- Task \"Title of task\" (task): the user settled it.\n"
            "- Task \"Far  away \" (far): the user merged its PR #7.]\n\n");

  // Owed to a parent on another machine through the grandparent: an act.
  auto kept = run(report_since_last_turn(12, "the user settled it", list[4]));
  ASSERT_TRUE(std::holds_alternative<RemoteUpdate>(kept));
  auto reports = run(remote::load_parent_reports());
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->acts.size(), 1u);
  const auto& act = reports->acts[0];
  EXPECT_EQ(act.id, std::get<RemoteUpdate>(kept).id);
  EXPECT_EQ(act.child, "top");
  EXPECT_EQ(act.task, "low");
  EXPECT_EQ(act.title, "Title of low");
  EXPECT_EQ(act.text, "the user settled it");
  EXPECT_EQ(act.merged, 12u);
  EXPECT_EQ(reports->owed, std::vector<std::string>{"top"});

  // Nobody oversees it: nothing anywhere.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      run(report_since_last_turn(std::nullopt, "the user settled it", list[5]))));
  EXPECT_EQ(run(remote::load_parent_reports())->acts.size(), 1u);
}

TEST_F(TaskUpdatesTest, AnUnreadableReportsFileIsLoggedAndRecordsNothing) {
  index({item("alone", (home() / "work").string())});
  nolm::testing::write_file(home() / "parent-reports.json", "{not json");
  ::testing::internal::CaptureStderr();
  auto none = run(report_since_last_turn(std::nullopt, "the user settled it",
                                         item("alone", (home() / "work").string())));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  EXPECT_NE(logged.find("[bot since err] "), std::string::npos) << logged;
  EXPECT_EQ(nolm::testing::read_file(home() / "parent-reports.json"), "{not json");
}

}  // namespace
}  // namespace nolm::bots
