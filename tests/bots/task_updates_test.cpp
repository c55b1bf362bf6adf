// What a bot hears of its tasks since its last turn: the note's lines, the
// pending updates per bot, and where report_since_last_turn sends an update
// (the task's bot here, an act kept for a parent on another machine, or
// nobody).

#include "bots/task_updates.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "bots_support.h"
#include "remote/parent_reports.h"
#include "runtime/clock.h"
#include "store/json_file.h"
#include "store/session_index.h"
#include "support/eventually.h"
#include "support/lasting_clock.h"

namespace nolm::bots {
namespace {

using testing::run;

// The value is a by-value parameter, so the coroutine frame keeps its own copy until it is
// awaited.
asio::awaitable<bool> answer(bool value) { co_return value; }
// A turn check that answers `running`.
TurnRunning says(bool running) {
  // An awaitable can be awaited only once, so the check builds a fresh one on each call. The flag
  // is captured by copy because the parameter is gone once says() returns.
  return [running] { return answer(running); };
}

// What the wake sent, answering with failures first when asked to.
struct Sends {
  std::mutex lock;
  std::condition_variable changed;
  // Each pair is the session id, then the text sent to it.
  std::vector<std::pair<std::string, std::string>> sent;  // guarded by lock
  // How many sends are still to be refused. The sender counts it down, so 4 refuses the first four
  // sends and lets the fifth through.
  int fail = 0;                                           // guarded by lock
  bool wait_for(size_t n) {
    std::unique_lock guard(lock);
    // The predicate form returns at once when enough sends are already there, and returns false if
    // 20 seconds pass without them. Refused sends count too, since the sender records a send
    // before it fails it.
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return sent.size() >= n; });
  }
};

// Pending updates, the wake clock and the wake sender are set through free functions and outlive
// one test, so the fixture installs its own on the way in and removes them on the way out.
class TaskUpdatesTest : public testing::BotsTest {
 protected:
  TaskUpdatesTest() {
    // Lines left pending by an earlier test would otherwise turn up in this one's notes.
    forget_task_updates_for_tests();
    set_wake_clock_for_tests(&clock_);
    set_wake_sender([this](std::string id, std::string text) -> asio::awaitable<Result<>> {
      std::lock_guard guard(sends_.lock);
      // Recorded before the failure below is decided, so a test can wait for an attempt that is
      // going to fail.
      sends_.sent.emplace_back(std::move(id), std::move(text));
      sends_.changed.notify_all();
      if (sends_.fail > 0) {
        --sends_.fail;
        co_return std::unexpected(std::string("the chat is gone"));
      }
      co_return Result<>{};
    });
  }
  // The sender captures `this`. The destructor's body runs before the members are destroyed, so
  // the sender is unset while sends_ still exists.
  ~TaskUpdatesTest() override {
    forget_task_updates_for_tests();
    set_wake_sender(nullptr);
    set_wake_clock_for_tests(nullptr);
  }
  // Waits until `n` wakes sleep on the test clock.
  void sleeping(size_t n) { ASSERT_TRUE(clock_.wait_sleeping(n, std::chrono::seconds(20))); }
  // Waits until the clock was asked for `n` sleeps in all.
  std::vector<std::chrono::milliseconds> asked(size_t n) {
    // A gtest ASSERT needs a function that returns void, so this helper can only EXPECT and goes
    // on to return the list either way.
    EXPECT_TRUE(clock_.wait_started(n, std::chrono::seconds(20)));
    return clock_.asked();
  }

  // A reference, not a member of its own: the fixture uses the clock but does not end its life.
  runtime::ManualClock& clock_ = nolm::testing::lasting_manual_clock();
  Sends sends_;
  // Each entry titled, as the updates quote it.
  static records::SessionIndexItem item(const std::string& id, const std::string& cwd,
                                        std::optional<std::string> parent = std::nullopt) {
    // The qualified name is needed: this item() hides the base's, and an unqualified call would
    // call itself.
    auto entry = BotsTest::item(id, cwd, std::move(parent));
    entry.title = "Title of " + id;
    return entry;
  }
  void owed(std::vector<std::string> ids) {
    // The file is written whole from a fresh value, so it holds the owed ids given here and no
    // acts from before.
    remote::ParentReports reports;
    reports.owed = std::move(ids);
    auto path = run(remote::parent_reports_path());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(path);
    ASSERT_TRUE(run(store::write_json_file(*path, reports)));
  }
};

TEST_F(TaskUpdatesTest, TheNoteJoinsATasksLinesAndCleansItsTitle) {
  // Lines are joined with ", then ". A line that starts with "the user" drops those words only
  // when the line just before it started with them too. In the third case "deleted it" follows
  // "the user settled it" and is shortened; in the fourth the PR line stands between the two, so
  // "the user" is written out again.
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
  // Quote, bracket, newline and carriage return each become one space. The note puts the title
  // between quotes, gives each task one line and ends with a bracket, so any of these in a title
  // would blur where a part ends.
  EXPECT_EQ(clean_task_title("a\"b]c\nd\re"), "a b c d e");
  EXPECT_EQ(since_last_turn_note({{"t1", "A", {"one"}}, {"t2", "B", {"two"}}}),
            "[Since your last turn, outside this chat:\n- Task \"A\" (t1): one.\n"
            "- Task \"B\" (t2): two.]\n\n");
}

TEST_F(TaskUpdatesTest, PendingUpdatesKeepEightTasksEachLineOnceUntilTaken) {
  const auto chat = item("chat", "/bots/ada");
  // The session id equals the chat's own id, so no folder comes back and, as the next check shows,
  // nothing is left pending.
  EXPECT_EQ(bot_task_updates(chat, "chat", "Ada", "the user settled it", std::nullopt),
            std::nullopt)
      << "the chat is not a task of itself";
  EXPECT_EQ(take_since_last_turn("/bots/ada"), std::nullopt);

  // The answer is the chat's folder, which is the key the pending updates are later taken by.
  EXPECT_EQ(bot_task_updates(chat, "t0", "First \"one\"", "the user settled it", std::nullopt),
            "/bots/ada");
  EXPECT_TRUE(bot_task_updates(chat, "t0", "Renamed", "the user settled it", std::nullopt));
  EXPECT_TRUE(bot_task_updates(chat, "t0", "Renamed", "its PR #9 was merged", 9));
  // With t0 already pending, these eight make nine tasks, one more than is kept.
  for (int i = 1; i <= 8; ++i)
    bot_task_updates(chat, "t" + std::to_string(i), "T" + std::to_string(i), "the user deleted it",
                     std::nullopt);
  // Another spelling of the folder is the same bot.
  auto note = take_since_last_turn("/bots/ada/");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->find("(t0)"), std::string::npos) << "the ninth task drops the oldest: " << *note;
  EXPECT_NE(note->find("- Task \"T1\" (t1): the user deleted it.\n"), std::string::npos) << *note;
  EXPECT_TRUE(note->ends_with("- Task \"T8\" (t8): the user deleted it.]\n\n")) << *note;
  // Taking empties the bot's list, so the same news is not told twice.
  EXPECT_EQ(take_since_last_turn("/bots/ada"), std::nullopt);

  // Two updates of one task with the same line but different titles. The line is kept once and the
  // first title stays. Its two quotes each turn into a space, which gives "First  one " with a
  // double space inside and one at the end.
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
  // The tests below pick sessions by index: 1 is a child of the chat, 4 reaches "top" through
  // "mid", and 5 has no parent at all.
  store::SessionList list = {item("chat", ada.path),   item("task", work, "chat"),
                             item("top", work),        item("mid", work, "top"),
                             item("low", work, "mid"), item("alone", work)};
  index(list);
  owed({"top"});
  // This file ties "far" to the chat. "far" is not in the index and its item names no parent, so
  // the link can come from nowhere else.
  nolm::testing::write_file(home() / "remote-tasks.json",
                            R"([{"machine":"m1","child":"far","parent":"chat"}])");

  // Below the bot's chat: its pending updates.
  auto local = run(report_since_last_turn(std::nullopt, "the user settled it", list[1]));
  // The result holds a LocalUpdate, a RemoteUpdate or nothing. Asserting the kind first keeps
  // std::get below from throwing.
  ASSERT_TRUE(std::holds_alternative<LocalUpdate>(local));
  EXPECT_EQ(std::get<LocalUpdate>(local).folder, ada.path);
  // A task this machine runs elsewhere for the chat: the same bot.
  auto far = item("far", work);
  far.title = "Far \"away\"";
  auto elsewhere = run(report_since_last_turn(7, "the user merged its PR #7", far));
  ASSERT_TRUE(std::holds_alternative<LocalUpdate>(elsewhere));
  // Both updates wait under the same folder in the order they were reported, and the second title
  // had its quotes turned into spaces.
  EXPECT_EQ(take_since_last_turn(ada.path),
            "[Since your last turn, outside this chat:\n"
            "- Task \"Title of task\" (task): the user settled it.\n"
            "- Task \"Far  away \" (far): the user merged its PR #7.]\n\n");

  // Owed to a parent on another machine through the grandparent: an act.
  auto kept = run(report_since_last_turn(12, "the user settled it", list[4]));
  ASSERT_TRUE(std::holds_alternative<RemoteUpdate>(kept));
  auto reports = run(remote::read_parent_reports());
  ASSERT_TRUE(reports);
  // An ASSERT, because the next line indexes the first act.
  ASSERT_EQ(reports->acts.size(), 1u);
  const auto& act = reports->acts[0];
  EXPECT_EQ(act.id, std::get<RemoteUpdate>(kept).id);
  // child is the ancestor the other machine is owed, while task is the session the user acted on.
  // They differ here because the walk up from "low" passes "mid" before it reaches "top".
  EXPECT_EQ(act.child, "top");
  EXPECT_EQ(act.task, "low");
  EXPECT_EQ(act.title, "Title of low");
  EXPECT_EQ(act.text, "the user settled it");
  EXPECT_EQ(act.merged, 12u);
  // Adding an act rewrites the same file, and the owed list must come through unchanged.
  EXPECT_EQ(reports->owed, std::vector<std::string>{"top"});

  // Nobody oversees it: nothing anywhere.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      run(report_since_last_turn(std::nullopt, "the user settled it", list[5]))));
  // Still the one act from "low".
  EXPECT_EQ(run(remote::read_parent_reports())->acts.size(), 1u);
}

TEST_F(TaskUpdatesTest, AnUnreadableReportsFileIsLoggedAndRecordsNothing) {
  index({item("alone", (home() / "work").string())});
  nolm::testing::write_file(home() / "parent-reports.json", "{not json");
  ::testing::internal::CaptureStderr();
  auto none = run(report_since_last_turn(std::nullopt, "the user settled it",
                                         item("alone", (home() / "work").string())));
  // Reading the capture also ends it, so failures reported after this line reach the real stderr
  // again.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  EXPECT_NE(logged.find("[bot since err] "), std::string::npos) << logged;
  // The broken file is left byte for byte as it was; writing a fresh one over it would lose
  // whatever it held.
  EXPECT_EQ(nolm::testing::read_file(home() / "parent-reports.json"), "{not json");
}

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(TaskUpdatesTest, OneWakeTenSecondsAfterTheLastLineReachesTheNewestChat) {
  Bot ada = make_bot("a", "Ada");
  auto old_chat = item("old", ada.path), chat = item("chat", ada.path);
  // Both chats share the bot's folder, and this creation time is what makes "chat" the newer of
  // the two.
  chat.created = "2026-01-02T10:00:00.000Z";
  index({old_chat, chat});
  EXPECT_FALSE(bot_task_updates(chat, "chat", "Ada", "its PR #3 was merged", 3));
  EXPECT_TRUE(pr_reported("chat", 3)) << "the number counts even for the chat itself";

  bot_task_updates(old_chat, "t1", "Fix", "the user settled it", std::nullopt);
  // The wake must be asleep before the clock moves. If it began its sleep after the advance, its
  // ten seconds would count from the later time.
  sleeping(1);
  clock_.advance(seconds(4));
  bot_task_updates(chat, "t1", "Fix", "the user deleted it", std::nullopt);
  sleeping(2);
  clock_.advance(seconds(5));
  // Lines arrive at 0, 4 and 9 seconds, so the three wakes fall due at 10, 14 and 19. A wake sends
  // only when no newer line has come since it began, which leaves the last one.
  bot_task_updates(chat, "t1", "Fix", "its PR #3 was merged", 3);
  sleeping(3);
  EXPECT_EQ(pending_task_lines(ada.path, "t1"),
            (std::vector<std::string>{"the user settled it", "the user deleted it",
                                      "its PR #3 was merged"}));
  clock_.advance(milliseconds(9999));  // 18.999 s: the two earlier wakes end unsent
  ASSERT_TRUE(clock_.wait_sleeping(1, seconds(20)));
  EXPECT_TRUE(sends_.sent.empty());
  // This reaches 19 seconds, ten after the last line.
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(sends_.wait_for(1));
  std::lock_guard guard(sends_.lock);
  ASSERT_EQ(sends_.sent.size(), 1u);
  // The first line came in through the old chat, yet the single message goes to the newest.
  EXPECT_EQ(sends_.sent[0].first, "chat");
  // The wake's text is the same note without the blank line at its end.
  EXPECT_EQ(sends_.sent[0].second,
            "[Since your last turn, outside this chat:\n- Task \"Fix\" (t1): the user settled "
            "it, then deleted it, then its PR #3 was merged.]");
  EXPECT_EQ(take_since_last_turn(ada.path), std::nullopt) << "the wake took the updates";
}

TEST_F(TaskUpdatesTest, AFailedWakeKeepsTheUpdatesAndTriesAfter20_40And80Seconds) {
  Bot ada = make_bot("a", "Ada");
  auto chat = item("chat", ada.path);
  index({chat});
  sends_.fail = 4;
  bot_task_updates(chat, "t1", "Fix", "the user settled it", std::nullopt);
  size_t tries = 0;
  for (auto delay : {seconds(10), seconds(20), seconds(40), seconds(80)}) {
    SCOPED_TRACE(delay.count());
    // The first wait is the usual ten seconds and each retry doubles it. Asking for tries + 1
    // sleeps makes sure the newest one is in the list before back() reads it.
    EXPECT_EQ(asked(tries + 1).back(), delay);
    sleeping(1);
    clock_.advance(delay);
    // A refused send counts as an attempt here, so each round ends once its own try was made.
    ASSERT_TRUE(sends_.wait_for(++tries));
  }
  // After the fourth failure the updates wait for the bot's next turn.
  nolm::testing::eventually([&] { return !pending_task_lines(ada.path, "t1").empty(); },
                            seconds(5));
  EXPECT_EQ(pending_task_lines(ada.path, "t1"), std::vector<std::string>{"the user settled it"});
  // A new line starts a wake again. Four sleeps have been asked for so far, so this is the fifth,
  // and its ten seconds tell it apart from a further doubling.
  bot_task_updates(chat, "t2", "Other", "the user deleted it", std::nullopt);
  auto wanted = asked(5);
  EXPECT_EQ(wanted.size(), 5u);
  EXPECT_EQ(wanted.back(), seconds(10)) << "no fifth try, only the new line's wake";
  EXPECT_EQ(take_since_last_turn(ada.path),
            "[Since your last turn, outside this chat:\n- Task \"Fix\" (t1): the user settled "
            "it.\n- Task \"Other\" (t2): the user deleted it.]\n\n");
}

TEST_F(TaskUpdatesTest, TheUserActionsAreToldAroundTheOperation) {
  Bot ada = make_bot("a", "Ada");
  save({ada});
  const std::string work = (home() / "work").string();
  auto settled = item("settled", work, "chat");
  settled.archived = true;
  index({item("chat", ada.path), item("task", work, "chat"), settled, item("top", work),
         item("mid", work, "top"), item("low", work, "mid"), item("alone", work)});
  owed({"top"});
  // Runs one user action from start to end: tell_before yields a telling, which tell_after
  // consumes together with whether the operation worked.
  auto act = [&](std::string id, UserAction action, bool running, bool succeeds) {
    auto telling = run(tell_before(std::move(id), action, says(running)));
    run(tell_after(std::move(telling), action, succeeds));
  };
  auto lines = [&](const std::string& id) { return pending_task_lines(ada.path, id); };
  using Lines = std::vector<std::string>;

  act("settled", UserAction::Settled, false, true);
  EXPECT_EQ(lines("settled"), Lines{}) << "an archived task was settled already";
  act("task", UserAction::Deleted, false, false);
  EXPECT_EQ(lines("task"), Lines{}) << "a failed delete tells nothing";
  act("task", UserAction::Stopped, false, true);
  EXPECT_EQ(lines("task"), Lines{}) << "no turn ran";

  // A stop of a running turn is split in two here, so the lines can be read between the halves.
  auto stopping = run(tell_before("task", UserAction::Stopped, says(true)));
  EXPECT_EQ(lines("task"), Lines{"the user stopped its turn"}) << "told before the stop";
  run(tell_after(std::move(stopping), UserAction::Stopped, false));
  EXPECT_EQ(lines("task"), Lines{}) << "taken back when the stop failed";

  auto deleting = run(tell_before("task", UserAction::Settled, says(false)));
  EXPECT_EQ(lines("task"), Lines{}) << "a local task hears after the operation";
  run(tell_after(std::move(deleting), UserAction::Settled, true));
  act("task", UserAction::Deleted, false, true);
  // Settling and deleting join into one line for the task. The stop that failed has left no trace
  // in it.
  EXPECT_EQ(take_since_last_turn(ada.path),
            "[Since your last turn, outside this chat:\n- Task \"Title of task\" (task): the user "
            "settled it, then deleted it.]\n\n");

  // Owed to a parent elsewhere through the grandparent: the act comes first.
  auto remote = run(tell_before("low", UserAction::Deleted, says(false)));
  auto acts = run(remote::read_parent_reports())->acts;
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].child, "top");
  EXPECT_EQ(acts[0].task, "low");
  EXPECT_EQ(acts[0].text, "the user deleted it");
  run(tell_after(std::move(remote), UserAction::Deleted, false));
  EXPECT_TRUE(run(remote::read_parent_reports())->acts.empty()) << "withdrawn with the delete";

  // With no parent and nothing owed, a delete that succeeds adds neither an act nor a pending
  // line.
  act("alone", UserAction::Deleted, false, true);
  EXPECT_TRUE(run(remote::read_parent_reports())->acts.empty());
  EXPECT_EQ(take_since_last_turn(ada.path), std::nullopt);
}

}  // namespace
}  // namespace nolm::bots
