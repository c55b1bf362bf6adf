// A routine's run end to end with the fake Claude Code in a bot's folder:
// the check decides, the briefing is the run's first turn, and the run's
// hidden session below the bot's chat records what it reported.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/bot_chat_start.h"
#include "engine/fake_claude_support.h"
#include "routine_runner/routine_runner.h"
#include "routines/routine_file.h"
#include "routines/routine_list.h"
#include "routines/routine_runs.h"
#include "runtime/notify.h"
#include "store/secret_masking.h"
#include "store/session_queries.h"
#include "support/eventually.h"

namespace nolm::routine_runner {
namespace {

namespace asio = boost::asio;
using nolm::testing::read_file;
using nolm::testing::run;
using nolm::testing::write_file;
using routines::Routine;

// Fixture for runs driven through the real store and session code: it owns one bot with a folder
// on disk and the runner options, and the helpers write routines.json, start a run and read back
// what was saved. Tests compare the saved routine and the session list rather than values held in
// memory.
class RunStartTest : public engine::testing::FakeClaudeTest {
 protected:
  // Run bookkeeping is shared by the whole process, so it is cleared before and after each test.
  // The bot must be in bots.json and its folder must exist before a run starts there.
  RunStartTest() {
    routines::forget_routine_runs_for_tests();
    bot_.id = "b1";
    bot_.name = "Ada";
    bot_.path = (home() / "bots" / "b1").string();
    bot_.created = "2026-01-02T03:04:05+00:00";
    std::filesystem::create_directories(bot_.path);
    write_file(home() / "bots.json", json::to_pretty_string(std::vector{bot_}));
    options_ = default_runner_options();
    options_.clock.zone = routines::named_zone("Europe/Berlin");
    // The watchdog waits until the test ends.
    options_.sleep = [limit = limit_](std::chrono::seconds) -> asio::awaitable<void> {
      co_await limit->notified();
    };
  }
  // Wakes the sleeps still waiting on limit_, so no watchdog coroutine stays suspended past its
  // test. Remembered secrets are dropped too, or later tests would have their text masked.
  ~RunStartTest() override {
    limit_->notify_all();
    routines::forget_routine_runs_for_tests();
    store::forget_secret_values_for_tests();
  }
  // Gives the bot the chat that a run is placed under and takes its model from. Tests that leave
  // this call out get a bot with nobody to report to.
  void add_chat() {
    records::SessionIndexItem chat;
    chat.session_id = "chat";
    chat.cwd = bot_.path;
    chat.project_path = bot_.path;
    chat.model = "claude-test";
    chat.created = "2026-01-02T03:04:05.678Z";
    chat.modified = chat.created;
    ASSERT_TRUE(run(store::add_session(chat)));
  }
  // Loads the list from disk on each call, so a copy taken earlier goes stale once a run saves its
  // result.
  Routine stored() {
    auto list = run(routines::load_routines());
    EXPECT_TRUE(list && list->size() == 1u);
    return list && !list->empty() ? (*list)[0] : Routine{};
  }
  // Replaces routines.json with this one routine, so whatever an earlier start recorded is gone.
  // Success does not mean that an agent ran: an unchanged or failing check and a bot without a
  // chat return success as well, and the difference shows in last_result.
  Result<> start(Routine routine, std::optional<Lateness> lateness = std::nullopt,
                 bool retry = false) {
    write_file(home() / "routines.json", json::to_pretty_string(std::vector{routine}));
    return run(start_routine_run(sink(), bot_, std::move(routine), lateness, retry, options_));
  }
  // The spaces around the name are deliberate: the session title comes out trimmed, while the
  // briefing quotes the name as stored. Days 0 to 4 are what the briefing words as weekdays.
  static Routine digest(std::optional<std::string> check = std::nullopt) {
    return Routine{.id = "r1a2b3c4",
                   .bot_id = "b1",
                   .name = " Digest ",
                   .prompt = "Sum up the day.",
                   .schedule = {.at = "09:00", .days = {0, 1, 2, 3, 4}},
                   .check = std::move(check),
                   .created = "2026-03-01T08:00:00+00:00"};
  }
  // Finds the run's session as the first unarchived one that isn't the chat from add_chat, hidden
  // or not. A failed listing also gives nullopt, so an empty result alone doesn't prove that no
  // session exists.
  std::optional<records::SessionIndexItem> run_session() {
    auto all = run(store::list_sessions_by_archived(false));
    if (!all) return std::nullopt;
    for (auto& s : *all) {
      if (s.session_id != "chat") return s;
    }
    return std::nullopt;
  }

  bots::Bot bot_;
  RunnerOptions options_;
  std::shared_ptr<runtime::Notify> limit_ = std::make_shared<runtime::Notify>();
};

// The whole first turn, compared word for word. The inputs pick the sentences: a lateness of 300
// seconds gives "5m late", 08:00 UTC on 2 March 2026 reads as Mon 09:00 in Berlin, the retry flag
// adds the sentence about the cut-off run, and a routine without a check_hash gets the first-time
// wording.
const char* kBriefing =
    "You are one run of the routine \" Digest \" (r1a2b3c4), which Ada set up to run weekdays at "
    "09:00. Nolm started you in Ada's folder; you are not Ada's chat, and the user never sees what "
    "you write. This run is 5m late: it was due Mon 09:00, while the machine was asleep or Nolm "
    "was not running. Judge what is still worth reporting. The last run was cut off by a restart "
    "before it finished, so this one does its job again.\n\nThe routine's job:\n\nSum up the "
    "day.\n\nIts check `printf '42\\n'` ran for the first time, so this only sets what later runs "
    "are compared against. Unless it already shows what the routine watches for, there is nothing "
    "new. It printed:\n\n```\n42\n```\n\nFor context, look first in this folder: `AGENTS.md`, "
    "`USER.md` and `memory/` hold what Ada knows. If only Ada has it, ask with `nolm session send "
    "chat \"<question>\"` and end your turn; its answer arrives here as a message. When this run "
    "finds something Ada should know, end with it in a line or two: that goes to Ada as a report, "
    "and Ada decides what the user hears. When it finds nothing new, end with exactly `NOTHING "
    "NEW` and nothing else, so Ada is not woken. Don't make or change routines.";

TEST_F(RunStartTest, ARunOpensHiddenBelowTheChatAndRecordsItsReport) {
  add_chat();
  const auto due = parse_rfc3339_parts("2026-03-02T08:00:00Z").value().utc;
  auto started = start(digest("printf '42\\n'"), Lateness{due, std::chrono::seconds(300)}, true);
  ASSERT_TRUE(started) << started.error();

  auto made = run_session();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->hidden);
  EXPECT_EQ(made->parent_session_id, "chat");
  EXPECT_EQ(made->title, "Digest");
  EXPECT_TRUE(made->title_locked);
  EXPECT_EQ(made->routine_run, "r1a2b3c4");
  EXPECT_EQ(made->cwd, bot_.path);
  EXPECT_EQ(made->permission_mode, records::ApprovalPolicy::Auto);
  EXPECT_EQ(made->model, "claude-test");
  EXPECT_EQ(routines::routine_map_lookup(made->session_id), std::nullopt);
  ASSERT_FALSE(emitted("session_created").empty());
  EXPECT_EQ(emitted("session_created").back()["sessionId"], made->session_id);

  ASSERT_TRUE(wait_for(made->session_id, "turn_completed"));
  // Only the first user message counts, since that is where the briefing has to be.
  std::optional<std::string> first;
  for (const auto& event : logged(made->session_id)) {
    if (auto* user = std::get_if<records::UserMessage>(&event.payload)) {
      if (!first) first = user->text;
    }
  }
  EXPECT_EQ(first, kBriefing);
  Routine after;
  // The result is saved separately from the turn's completion event, so the file is polled until
  // it appears.
  nolm::testing::eventually([&] { return (after = stored()).last_result.has_value(); },
                            std::chrono::seconds(30));
  ASSERT_TRUE(after.last_result);
  EXPECT_EQ(after.last_result->outcome, "replied");
  // The fake echoes its prompt: the report is the first line, cut at 160.
  EXPECT_EQ(after.last_result->text,
            routines::reply_report_line("echo: " + std::string(kBriefing)));
  // The hash is taken from the output with its newline, though the briefing shows the trimmed 42.
  // Later runs compare against this value.
  EXPECT_EQ(after.check_hash, routines::check_output_hash("42\n"));
  EXPECT_EQ(after.run_session, std::nullopt);
  EXPECT_FALSE(after.run_is_retry);
  EXPECT_FALSE(routines::run_in_flight(made->session_id));
}

TEST_F(RunStartTest, RunsThatNeedNoAgentAreRecordedWithoutASession) {
  Routine unchanged = digest("printf '42\\n'");
  // The stored hash equals that of what the check will print, so the run ends as no_change before
  // any session is opened.
  unchanged.check_hash = routines::check_output_hash("42\n");
  ASSERT_TRUE(start(unchanged));
  EXPECT_EQ(stored().last_result->outcome, "no_change");
  EXPECT_EQ(stored().run_session, std::nullopt);

  // A second failure in a row; its text masked.
  store::remember_secret_value("hunter2-secret-value");
  // The check's shell inherits this variable, so the secret really reaches stderr and has to be
  // masked on its way into the saved message.
  nolm::testing::ScopedEnv token("ROUTINE_TEST_TOKEN", "hunter2-secret-value");
  Routine failing = digest("echo \"token $ROUTINE_TEST_TOKEN\" >&2; exit 2");
  failing.check_failing = true;
  failing.check_hash = "kept";
  ASSERT_TRUE(start(failing));
  Routine after = stored();
  EXPECT_EQ(after.last_result->outcome, "check_failed");
  EXPECT_EQ(after.last_result->text, "exit 2: token " + std::string(store::kSecretMask));
  // A failed check leaves the last good hash in place, so the next success is still compared with
  // it.
  EXPECT_EQ(after.check_hash, "kept");
  EXPECT_TRUE(after.check_failing);
  EXPECT_EQ(read_file(home() / "routines.json").find("hunter2"), std::string::npos);

  // Something new, but no chat to report to.
  ASSERT_TRUE(start(digest("echo new")));
  after = stored();
  EXPECT_EQ(after.last_result->outcome, "skipped");
  EXPECT_EQ(after.last_result->text, "The bot has no chat");
  // The new output was reported to nobody, so its hash isn't kept; otherwise the next run would
  // take it for unchanged.
  EXPECT_EQ(after.check_hash, std::nullopt);
  EXPECT_FALSE(run_session());
}

TEST_F(RunStartTest, ASessionThatCannotOpenUndoesTheRun) {
  add_chat();
  // No agent program of the chat's harness on PATH.
  nolm::testing::ScopedEnv path("PATH", "/nonexistent");
  // Must follow the PATH change, so that a program found earlier isn't used from a remembered
  // lookup.
  harness::reset_lookups_for_tests();
  auto started = start(digest());
  ASSERT_FALSE(started);
  Routine after = stored();
  // Both end in the run task's one save: a kill before it leaves a retry.
  EXPECT_TRUE(after.run_session) << "the run task clears it with the failure";
  EXPECT_EQ(after.last_result, std::nullopt) << "the run task records it";
  // From here the test does the caller's part by hand: it marks the routine as starting and runs
  // the task with the same job. PATH is still empty of agents, so the task meets the same error
  // that start returned, and it must also remove the mark.
  routines::add_starting_routine("r1a2b3c4");
  RunJob job{bot_, digest(), std::nullopt, false, {}};
  run(routine_run_task(sink(), std::move(job), options_));
  after = stored();
  ASSERT_TRUE(after.last_result);
  EXPECT_EQ(after.last_result->outcome, "failed");
  EXPECT_EQ(after.last_result->text, started.error());
  EXPECT_EQ(after.run_session, std::nullopt);
  EXPECT_FALSE(routines::is_starting_routine("r1a2b3c4"));
}

TEST_F(RunStartTest, RunNowWakesTheSchedulerWhichStartsAPausedRoutinesRun) {
  add_chat();
  Routine paused = digest();
  paused.paused = true;
  write_file(home() / "routines.json", json::to_pretty_string(std::vector{paused}));
  RunnerOptions loop = options_;
  loop.pass_period = std::chrono::hours(1);  // only the request wakes it
  auto executor = runtime::Runtime::global().executor();
  loop.stopped = std::make_shared<std::atomic<bool>>(false);
  auto ended = asio::co_spawn(executor, schedule_routines(sink(), loop), asio::use_future);
  // The request finds the routine stored as " Digest " by the name "digest", so case and outer
  // spaces don't matter.
  auto asked = run(routines::run_routine_now("digest", std::nullopt));
  ASSERT_TRUE(asked) << asked.error();
  std::optional<records::SessionIndexItem> made;
  nolm::testing::eventually([&] { return (made = run_session()).has_value(); },
                            std::chrono::seconds(30));
  ASSERT_TRUE(made) << "the request started a run";
  EXPECT_EQ(made->routine_run, "r1a2b3c4");
  EXPECT_TRUE(stored().paused) << "without resuming it";
  ASSERT_TRUE(wait_for(made->session_id, "turn_completed"));
  // The flag is set before the wakeup: in the other order the loop could wake, still read false
  // and wait out its hour. The flag is a shared pointer, so the scheduler sees the change
  // whichever copy of the options it holds.
  loop.stopped->store(true);
  routines::scheduler_wakeup().notify_one();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// With no routine waiting for a time the scheduler sets no timer (an idle
// server sleeps); a routine saved meanwhile wakes it at once: this one was
// due on a day long gone, so the pass marks it missed.
TEST_F(RunStartTest, WithNothingTimedTheSchedulerWaitsForAChangeAndPassesAtOnce) {
  add_chat();
  RunnerOptions loop = options_;
  loop.pass_period = std::chrono::hours(1);
  loop.stopped = std::make_shared<std::atomic<bool>>(false);
  auto ended = asio::co_spawn(runtime::Runtime::global().executor(),
                              schedule_routines(sink(), loop), asio::use_future);
  Routine due = digest();
  due.next_run = "2026-03-02T08:00:00+00:00";
  // Saved through update_routines and not with write_file, because it is this call that has to
  // wake the waiting scheduler.
  auto saved = run(routines::update_routines<bool>([&](std::vector<Routine>& list) -> Result<bool> {
    list.push_back(due);
    return true;
  }));
  ASSERT_TRUE(saved) << saved.error();
  // Reads the list directly, since the EXPECT in stored() would fail the test on a poll that
  // merely came too early.
  EXPECT_TRUE(eventually([&] {
    auto list = run(routines::load_routines());
    return list && list->size() == 1u && (*list)[0].last_result &&
           (*list)[0].last_result->outcome == "missed";
  }));
  loop.stopped->store(true);
  routines::scheduler_wakeup().notify_one();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace nolm::routine_runner
