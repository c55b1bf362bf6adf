// Stall nudges and their triage with real sessions of the fake Claude Code:
// a bot's chat, its stalled task, the cheap model's verdict (the fake's
// one-shot run), the one nudge per stall, and who gets it.

#include "orchestration/stall_nudge.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/time.h"
#include "oneshot_support.h"
#include "orchestration/stall_triage.h"
#include "orchestration/task_texts.h"
#include "stalls/pr_cache.h"
#include "stalls/stall_store.h"
#include "stalls/stall_tracker.h"

namespace nolm::orchestration {
namespace {

using records::HarnessKind;
using testing::read_file;
using testing::run;
using testing::write_file;

// Runs nudges and triage against real fake sessions and checks what reached the overseer and what
// was recorded. A test sets up idle sessions, fixes the model's reply with answer(), and calls
// nudge(), which drives the coroutine to its end. The outcome is then read from two places: the
// texts in the receiving session and the keys in the stall store. Stall state outlives a single
// fixture, so it is cleared at both construction and destruction. A session must have gone idle
// before it is nudged, because a working one is refused.
class StallNudgeTest : public testing::OneShotTest {
 protected:
  StallNudgeTest() {
    stalls::forget_stall_state_for_tests();
    stalls::forget_stall_tracker_for_tests();
  }
  ~StallNudgeTest() override {
    stalls::forget_stall_state_for_tests();
    stalls::forget_stall_tracker_for_tests();
  }

  // A bot's chat and a task below it, both idle after their first turn.
  void bot_and_task() {
    const std::string folder = add_bot("b1", "Ada");
    idle_session("chat", folder);
    // The parent id puts the task below the bot; the folder stays empty, since it is the chat's
    // folder that ties the tree to the bot.
    idle_session("task", "", "chat");
  }
  // A new session whose stored status has caught up with its ended turn.
  void idle_session(const std::string& id, std::string folder = "",
                    std::optional<std::string> parent = std::nullopt) {
    new_session(id, std::move(folder), std::move(parent));
    // Without this wait a nudge could still see InProgress and return false. A timeout is recorded
    // as a failure but does not stop the test.
    EXPECT_TRUE(eventually([&] { return entry(id).status != records::SessionStatus::InProgress; }));
  }
  // `problem` asks for a fix nudge, `ready` is a pull request number, and `judged` is the modified
  // stamp the caller based its decision on. With none given, it is a plain waiting nudge.
  Result<bool> nudge(const std::string& id, std::optional<std::string> problem = std::nullopt,
                     std::optional<uint64_t> ready = std::nullopt,
                     std::optional<std::string> judged = std::nullopt) {
    return run(nudge_stalled_task(id, std::move(problem), ready, std::move(judged), sink()));
  }
  // The nudges the chat was sent, once its turns have ended.
  std::vector<std::string> nudges_in(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return !run(engine::is_turn_running(id)); }));
    std::vector<std::string> out;
    for (const auto& text : user_texts(id)) {
      // Searches instead of comparing the start, because a delivered nudge has text naming the
      // task in front of this marker.
      if (text.find("Stall nudge: ") != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // Keys come back in the order they were recorded, so back() is the latest. One has the form
  // id:modified:kind, with further detail for fix and ready nudges.
  std::vector<std::string> nudged_keys() { return run(stalls::stall_state_snapshot()).nudged; }
};

TEST_F(StallNudgeTest, AgeTexts) {
  // A fixed noon keeps the ages independent of the real clock.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(12);
  // A negative argument gives a stamp in the future, as at(-30) does.
  auto at = [&](int seconds_ago) {
    return format_rfc3339(now - std::chrono::seconds(seconds_ago));
  };
  struct Case {
    std::string modified;
    std::string age;
  } cases[] = {
      {at(0), "1m"},     {at(59), "1m"},      {at(119), "1m"},    {at(120), "2m"},
      {at(3599), "59m"}, {at(3600), "1h"},    {at(86399), "23h"}, {at(86400), "1d"},
      {at(-30), "1m"},   {"yesterday", "1m"}, {"", "1m"},
  };
  // Ages round down to whole units and never fall below 1m: 119 s is 1m, 3599 s is 59m, 86399 s is
  // 23h. Future, unreadable and empty stamps also give 1m.
  for (const auto& c : cases) EXPECT_EQ(age_text(c.modified, now), c.age) << c.modified;
}

TEST_F(StallNudgeTest, AModelThatSeesOnlyTheUserSetsTheNeedAndSendsNothing) {
  bot_and_task();
  answer({{"answer", "USER: Pick light or dark default"}});
  // Read before the nudge, as this stamp serves both as the judged one and as part of the expected
  // key.
  const auto task = entry("task");
  auto nudged = nudge("task", std::nullopt, std::nullopt, task.modified);
  ASSERT_TRUE(nudged) << nudged.error();
  // True means the stall was handled, not that a message was sent; here the need alone was set.
  EXPECT_TRUE(*nudged);
  const auto after = entry("task");
  ASSERT_TRUE(after.need);
  EXPECT_EQ(after.need->text, "Pick light or dark default");
  EXPECT_TRUE(nudges_in("chat").empty());
  EXPECT_EQ(nudged_keys(), (std::vector<std::string>{"task:" + task.modified + ":waiting"}));
  bool announced = false;
  // Other sessions may have announced changes too, so one matching event anywhere in the list is
  // enough.
  for (const auto& e : emitted("session_changed")) announced |= e["sessionId"] == "task";
  EXPECT_TRUE(announced);

  // The question carried the task's last message and no pull request.
  const auto asked = runs().back();
  EXPECT_EQ(asked["program"], "claude");
  const std::string question = asked["argv"][1];
  EXPECT_TRUE(question.ends_with("It has no pull request.\n\n<message>\necho: first\n</message>"))
      << question;
  // The system prompt is found by its position, so adding or removing an argument before it on the
  // command line shifts this index.
  EXPECT_EQ(asked["argv"][18], kTriageSystem);
}

TEST_F(StallNudgeTest, OtherwiseOneNudgeReachesTheOverseerOncePerStall) {
  bot_and_task();
  answer({{"answer", "BOT"}});
  auto first = nudge("task");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto sent = nudges_in("chat");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the end alone, as the text before it names the task. The age is 1m because that is
  // the smallest age shown.
  EXPECT_TRUE(
      sent[0].ends_with("Stall nudge: this task has sat idle for 1m, waiting on the user. "
                        "Its last message:\n\necho: first"))
      << sent[0];
  EXPECT_NE(sent[0].find("(task)"), std::string::npos) << "from the task: " << sent[0];

  // The same inputs again: nothing is sent, and the stall counts as handled.
  const size_t triaged = runs().size();
  // The stamp is unchanged, so the key is the one already recorded, and the call returns true
  // before asking the model.
  auto again = nudge("task");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(nudges_in("chat").size(), 1u);
  EXPECT_EQ(runs().size(), triaged) << "no second triage";

  // Once the task changes, the same stall is nudged again.
  change_entry("task",
               [](records::SessionIndexItem& e) { e.modified = "2026-01-02T04:00:00.000Z"; });
  // The new stamp makes a new key, task:2026-01-02T04:00:00.000Z:waiting, which is not yet among
  // the nudged ones.
  auto changed = nudge("task");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  sent = nudges_in("chat");
  ASSERT_EQ(sent.size(), 2u);
  // The age is left out of this check: the stamp is a fixed date, so its age depends on the day
  // the test runs.
  EXPECT_NE(sent[1].find("has sat idle for "), std::string::npos);
  EXPECT_EQ(nudged_keys().size(), 2u);
}

TEST_F(StallNudgeTest, TwoCallsAtOnceSendOneNudge) {
  bot_and_task();
  answer({{"answer", "BOT"}});
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs both coroutines at the same time and yields both results, so the second
  // call can arrive while the first is still in triage.
  auto both = [this]() -> boost::asio::awaitable<std::tuple<Result<bool>, Result<bool>>> {
    co_return co_await (
        nudge_stalled_task("task", std::nullopt, std::nullopt, std::nullopt, sink()) &&
        nudge_stalled_task("task", std::nullopt, std::nullopt, std::nullopt, sink()));
  };
  auto [a, b] = run(both());
  ASSERT_TRUE(a && b);
  // The call that sends nothing also returns true, since the stall is handled by the other one.
  EXPECT_TRUE(*a && *b);
  EXPECT_EQ(nudges_in("chat").size(), 1u);
}

TEST_F(StallNudgeTest, ProblemAndReadyNudges) {
  bot_and_task();
  answer({{"answer", "BOT"}});
  // A problem wins over a ready number and skips triage.
  auto fix = nudge("task", "Its PR #7 has failing checks.", 7);
  ASSERT_TRUE(fix && *fix);
  // The BOT answer prepared above was never asked for.
  EXPECT_TRUE(runs().empty());
  auto sent = nudges_in("chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ends_with(
      "Stall nudge: this task has sat untouched for 1m. Its PR #7 has failing checks."))
      << sent[0];
  const std::string modified = entry("task").modified;
  // The problem's text is part of the key, so a different problem on an unchanged task counts as a
  // different stall.
  EXPECT_EQ(nudged_keys().back(), "task:" + modified + ":fix:Its PR #7 has failing checks.");

  // A ready nudge clears the task's need before anything else.
  ASSERT_TRUE(run(store::set_session_need("task", std::string("Say go"))));
  // Taken after the need is set and before the nudge, as the key must hold the stamp the nudge
  // found.
  const std::string stamped = entry("task").modified;
  auto ready = nudge("task", std::nullopt, 7);
  ASSERT_TRUE(ready && *ready);
  EXPECT_FALSE(entry("task").need);
  sent = nudges_in("chat");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(
      sent[1].ends_with("Stall nudge: this task's PR #7 is ready to merge and has sat for "
                        "1m; the user merges it from the card. Its last message:\n\necho: "
                        "first"))
      << sent[1];
  EXPECT_EQ(nudged_keys().back(), "task:" + stamped + ":ready:7");
  // Unlike a fix nudge, a ready nudge does go through triage, and its question lists NONE as well
  // as BOT.
  EXPECT_NE(runs().back()["argv"][1].get<std::string>().find("NONE\nBOT"), std::string::npos);
}

TEST_F(StallNudgeTest, NoNudgeIsDue) {
  bot_and_task();
  idle_session("loose");
  // With BOT as the verdict, a case that got past the checks would send a nudge and be noticed
  // below.
  answer({{"answer", "BOT"}});
  EXPECT_EQ(nudge("chat"), Result<bool>(false)) << "a bot's own chat";
  EXPECT_EQ(nudge("loose"), Result<bool>(false)) << "below no bot";
  // The file is valid JSON and lists the session as owed, but its pending entry has an id and none
  // of a report's other fields. The owed list therefore has no effect.
  write_file(home() / "parent-reports.json", R"({"owed":["loose"],"pending":[{"id":"1"}]})");
  EXPECT_EQ(nudge("loose"), Result<bool>(false)) << "a parent-reports file that does not parse";
  EXPECT_EQ(nudge("task", std::nullopt, std::nullopt, "2020-01-01T00:00:00.000Z"),
            Result<bool>(false))
      << "changed since it was judged";
  change_entry("task",
               [](records::SessionIndexItem& e) { e.status = records::SessionStatus::InProgress; });
  EXPECT_EQ(nudge("task"), Result<bool>(false)) << "working";
  // The status goes back to Idle so that being archived is the sole reason left to refuse.
  change_entry("task", [](records::SessionIndexItem& e) {
    e.status = records::SessionStatus::Idle;
    e.archived = true;
  });
  EXPECT_EQ(nudge("task"), Result<bool>(false)) << "archived";
  // The task is made eligible again, which leaves the archived chat as the reason.
  change_entry("task", [](records::SessionIndexItem& e) { e.archived = false; });
  change_entry("chat", [](records::SessionIndexItem& e) { e.archived = true; });
  EXPECT_EQ(nudge("task"), Result<bool>(false)) << "its overseer archived";
  EXPECT_TRUE(nudges_in("chat").empty());
  // A refusal records no key, so it does not use up the stall's one nudge.
  EXPECT_TRUE(nudged_keys().empty());
  auto unknown = nudge("nobody");
  // An unknown session is an error, unlike the refusals above, which are a successful false.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no session nobody");
}

TEST_F(StallNudgeTest, AParentTaskBetweenOverseesWithoutTriage) {
  bot_and_task();
  idle_session("sub", "", "task");
  // This verdict would hold the nudge back if triage ran, so a nudge arriving proves it was
  // skipped.
  answer({{"answer", "USER: would be ignored"}});
  auto nudged = nudge("sub");
  ASSERT_TRUE(nudged) << nudged.error();
  EXPECT_TRUE(*nudged);
  EXPECT_TRUE(runs().empty()) << "triage only for the bot's chat";
  // The nearest parent gets the nudge, and the bot's chat further up hears nothing.
  EXPECT_EQ(nudges_in("task").size(), 1u);
  EXPECT_TRUE(nudges_in("chat").empty());
}

TEST_F(StallNudgeTest, ATaskOwingAParentOnAnotherMachineQueuesAReport) {
  idle_session("child");
  // No session here has this id; the owed entry in the file is what shows that a parent exists
  // elsewhere.
  change_entry("child", [](records::SessionIndexItem& e) { e.parent_session_id = "far-parent"; });
  write_file(home() / "parent-reports.json", R"({"owed":["child"],"pending":[]})");
  auto nudged = nudge("child");
  ASSERT_TRUE(nudged && *nudged);
  const auto reports = nlohmann::json::parse(read_file(home() / "parent-reports.json"));
  ASSERT_EQ(reports["pending"].size(), 1u);
  const auto& report = reports["pending"][0];
  EXPECT_EQ(report["child"], "child");
  EXPECT_EQ(report["parent"], "far-parent");
  EXPECT_EQ(report["title"], entry("child").title);
  // The queued text is compared whole: it starts at the marker, with the child and title in fields
  // of their own.
  EXPECT_EQ(report["text"],
            "Stall nudge: this task has sat idle for 1m, waiting on the user. Its last "
            "message:\n\necho: first");
  EXPECT_TRUE(runs().empty());
}

TEST_F(StallNudgeTest, TriageOfABotWhoseProgramHasNoCheapModelNudges) {
  ::testing::internal::CaptureStderr();
  auto verdict =
      run(stall_verdict(records::HarnessKind::Kind::Pi, std::nullopt, "x", std::nullopt, "t9"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // When the model can't be asked, the verdict falls back to Bot, so the failure leads to a nudge
  // instead of silence.
  EXPECT_EQ(verdict.kind, bots::TriageVerdict::Kind::Bot);
  EXPECT_NE(logged.find("[stall triage err] t9: pi has no cheap model to title with yet"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(runs().empty());

  answer({{"answer", "USER: Say go"}, {"usage", {{"output_tokens", 5}}}});
  ::testing::internal::CaptureStderr();
  verdict = run(
      stall_verdict(records::HarnessKind::Kind::ClaudeCode, std::nullopt, "x", std::nullopt, "t9"));
  const std::string verdict_line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(verdict.ask, "Say go");
  // The expected text stops before the elapsed time, which differs from run to run.
  EXPECT_NE(
      verdict_line.find("[stall triage] t9: User(Some(\"Say go\")) on Claude Code, 5 tokens in "),
      std::string::npos)
      << verdict_line;
}

TEST_F(StallNudgeTest, TheTaskPullRequestComesFromTheCache) {
  // `merged` decides the state by itself; `draft` is a separate flag, so an unmerged draft is
  // still Open.
  auto mark = [](uint64_t n, std::string head, bool draft, bool merged) {
    github::PrMark pr;
    pr.number = n;
    pr.head_ref_name = std::move(head);
    pr.is_draft = draft;
    pr.state = merged ? github::PrMarkState::Merged : github::PrMarkState::Open;
    return pr;
  };
  records::SessionIndexItem task = session("t");
  task.worktree_name = "w1";
  run(stalls::store_cached_prs(
      project(), {mark(1, "worktree-w1", false, true), mark(2, "worktree-w1", true, false),
                  mark(3, "other", false, false), mark(4, "worktree-w1", false, false),
                  mark(5, "worktree-w1", false, false)}));
  // #1 is merged, #2 is a draft and #3 is on another branch. That leaves #4 and #5, and the one
  // listed first wins.
  EXPECT_EQ(run(task_pull_request(task))->number, 4u) << "open and ready first, then the first";
  // Replaces the project's cached list, so #3 to #5 are gone from here on.
  run(stalls::store_cached_prs(
      project(), {mark(1, "worktree-w1", false, true), mark(2, "worktree-w1", true, false)}));
  EXPECT_EQ(run(task_pull_request(task))->number, 2u) << "a draft before a merged one";
  // With the worktree removed, its name no longer stands in for a branch, and none is recorded.
  task.worktree_removed = true;
  EXPECT_FALSE(run(task_pull_request(task))) << "no recorded branch";
  task.branch = "other";
  // The recorded branch is now used, but the remaining #1 and #2 are both on worktree-w1.
  EXPECT_FALSE(run(task_pull_request(task)));
}

}  // namespace
}  // namespace nolm::orchestration
