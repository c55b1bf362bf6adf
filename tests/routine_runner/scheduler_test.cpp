// The scheduler's start-up and passes on a test clock in Berlin's zone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bots/bot_making.h"
#include "engine/live_sessions.h"
#include "routines/routine_list.h"
#include "runner_support.h"

namespace nolm::routine_runner {
namespace {

namespace asio = boost::asio;
using routines::Routine;
using routines::Schedule;
using testing::run;

// Each test writes a routines file, sets the clock with set_now and runs pass(). It then compares
// the jobs handed back with what stored() reads from the file, so both halves of a pass are
// checked. A taken routine also stays marked as starting in memory, so a test that runs further
// passes over the same id has to clear that mark first.
class SchedulerTest : public testing::RunnerTest {
 protected:
  // Both bots must be saved before any pass, because a pass drops the routines of bots that are
  // not in the list. That is why "b9" can stand for a removed bot further down.
  SchedulerTest() { save({make_bot("b1", "Ada"), make_bot("b2", "Bo")}); }
  // The next run is set to the given text and not worked out from the schedule. A test can
  // therefore pair any due time with any schedule, even text that is no time at all. Nothing
  // reaches the file until write_routines is called.
  Routine due(std::string id, std::string next, Schedule schedule = {.at = "09:00"},
              std::string bot = "b1") {
    Routine r = routine(std::move(id), std::move(bot), "n", std::move(schedule));
    r.next_run = std::move(next);
    return r;
  }
};

// Berlin is one hour ahead of UTC on these dates, so 09:00 there is 08:00 UTC and the next daily
// run falls on 3 March at 08:00 UTC. An interval counts from the pass and not from the old due
// time: 5 March 08:00:10 plus 60 minutes gives 09:00:10, and the hours missed in between are not
// made up.
TEST_F(SchedulerTest, ADueRoutineRunsOnceWithLatenessPastTwoMinutes) {
  struct Case {
    const char* what;
    Schedule schedule;
    const char* next_run;
    const char* now;
    // Seconds between the due time and the pass. Empty means that the job carries no lateness at
    // all, not a lateness of zero. Three days and ten seconds come to 259210.
    std::optional<int64_t> late;
    std::string next_after;
  } cases[] = {
      {"90 s is not late",
       {.at = "09:00"},
       "2026-03-02T08:00:00+00:00",
       "2026-03-02T08:01:30Z",
       std::nullopt,
       "2026-03-03T08:00:00+00:00"},
      {"exactly 120 s is not late",
       {.at = "09:00"},
       "2026-03-02T08:00:00+00:00",
       "2026-03-02T08:02:00Z",
       std::nullopt,
       "2026-03-03T08:00:00+00:00"},
      {"five minutes",
       {.at = "09:00"},
       "2026-03-02T08:00:00+00:00",
       "2026-03-02T08:05:00Z",
       300,
       "2026-03-03T08:00:00+00:00"},
      {"an interval three days late",
       {.every_minutes = 60},
       "2026-03-02T08:00:00+00:00",
       "2026-03-05T08:00:10Z",
       3 * 86400 + 10,
       "2026-03-05T09:00:10+00:00"},
  };
  for (const auto& c : cases) {
    write_routines({due("r1", c.next_run, c.schedule)});
    set_now(c.now);
    auto jobs = pass();
    ASSERT_EQ(jobs.size(), 1u) << c.what;
    EXPECT_EQ(jobs[0].bot.id, "b1");
    EXPECT_FALSE(jobs[0].retry);
    ASSERT_EQ(jobs[0].lateness.has_value(), c.late.has_value()) << c.what;
    if (c.late) {
      EXPECT_EQ(jobs[0].lateness->late.count(), *c.late) << c.what;
      EXPECT_EQ(jobs[0].lateness->due, testing::utc(c.next_run));
    }
    // The job's copy and the stored routine have both moved on to the next run already, so the
    // time this run was due can only be read from the job's lateness.
    EXPECT_EQ(jobs[0].routine.next_run, c.next_after) << c.what;
    EXPECT_EQ(stored("r1").next_run, c.next_after) << c.what;
    EXPECT_TRUE(routines::is_starting_routine("r1"));
    // Starting: the next pass leaves it alone, however late.
    set_now("2026-03-09T08:00:00Z");
    write_routines({due("r1", c.next_run, c.schedule)});
    EXPECT_TRUE(pass().empty()) << c.what;
    // The next case uses the id "r1" again, and with the mark still set its first pass would hand
    // back nothing.
    routines::remove_starting_routine("r1");
  }
}

// Lateness alone would let this run start, since 120 s does not count as late. What makes it
// missed is the calendar day, and that has to be taken in the clock's zone: in UTC both times fall
// on 2 March.
TEST_F(SchedulerTest, ATimeOfDayRunDueOnAnEarlierDayIsMissed) {
  // Monday 23:59 in Berlin, seen at Tuesday 00:01: two minutes, another day.
  write_routines({due("r1", "2026-03-02T22:59:00+00:00", {.at = "23:59"})});
  set_now("2026-03-02T23:01:00Z");
  EXPECT_TRUE(pass().empty());
  Routine r = stored("r1");
  ASSERT_TRUE(r.last_result);
  EXPECT_EQ(r.last_result->outcome, "missed");
  EXPECT_EQ(r.last_result->text, "Missed Mon 23:59: Nolm was not running then");
  // The next run is Tuesday 23:59 in Berlin, counted from the pass. A missed run leaves a result
  // and one event but no starting mark, so nothing blocks that next run.
  EXPECT_EQ(r.next_run, "2026-03-03T22:59:00+00:00");
  EXPECT_EQ(changes(), 1u);
  EXPECT_FALSE(routines::is_starting_routine("r1"));

  // Asked for, the same run is not missed but runs.
  write_routines({due("r1", "2026-03-02T22:59:00+00:00", {.at = "23:59"})});
  routines::add_run_now_request("r1");
  EXPECT_EQ(pass().size(), 1u);
}

TEST_F(SchedulerTest, RemovedBotsLoseTheirRoutinesAndDueOnesStartAfterOneSave) {
  // The file order differs from the due order on purpose: r2 was due a minute before r1, yet the
  // jobs come back in file order. At 08:00:30 r1 is 30 s past its time and r2 90 s, while "later"
  // has a day to go.
  write_routines({due("r1", "2026-03-02T08:00:00+00:00"),
                  due("gone", "2026-03-02T08:00:00+00:00", {.at = "09:00"}, "b9"),
                  due("r2", "2026-03-02T07:59:00+00:00", {.at = "08:59"}, "b2"),
                  due("later", "2026-03-03T08:00:00+00:00")});
  set_now("2026-03-02T08:00:30Z");
  auto jobs = pass();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].routine.id, "r1");
  EXPECT_EQ(jobs[1].routine.id, "r2");
  EXPECT_EQ(jobs[1].bot.name, "Bo");
  // Two routines taken and one removed still make a single save and a single event.
  EXPECT_EQ(changes(), 1u);
  std::vector<std::string> ids;
  for (const auto& r : stored()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "later"}));

  // Nothing due and nothing removed: no write, no event.
  for (const auto& job : jobs) routines::remove_starting_routine(job.routine.id);
  // The write time is compared as well as the text, because saving the same bytes again would
  // leave the text equal but move the time. The starting marks are cleared first, so the pass is
  // empty because nothing is due and not because the routines are held back.
  const std::string before = nolm::testing::read_file(routines_file());
  const auto stamp = std::filesystem::last_write_time(routines_file());
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(nolm::testing::read_file(routines_file()), before);
  EXPECT_EQ(std::filesystem::last_write_time(routines_file()), stamp);
  EXPECT_EQ(changes(), 1u);

  // With no bots at all, every routine goes.
  save({});
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(changes(), 2u);
}

TEST_F(SchedulerTest, PausedGoingAndRetriedRoutines) {
  // This one is both past its time and owed a retry, so it shows that a pause outweighs the two
  // together.
  Routine paused = due("paused", "2026-03-02T08:00:00+00:00");
  paused.paused = true;
  paused.retry_due = true;
  Routine going = due("going", "2026-03-02T08:00:00+00:00");
  // A recorded session means that a run is still going on. The routine is overdue and is also
  // asked for below, and neither may start a second run beside the first.
  going.run_session = "s1";
  Routine retried = routine("retried", "b1", "r", {.at = "09:00"});
  retried.retry_due = true;
  // This text does not parse as a time. The pass neither treats it as due nor replaces it, and the
  // other routines are still handled. A request can start the routine all the same, as the second
  // pass shows.
  Routine bad = due("bad", "soon");
  write_routines({paused, going, retried, bad});
  set_now("2026-03-02T08:10:00Z");
  routines::add_run_now_request("going");
  routines::add_run_now_request("gone");
  auto jobs = pass();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].routine.id, "retried");
  EXPECT_TRUE(jobs[0].retry);
  EXPECT_FALSE(jobs[0].lateness);
  EXPECT_EQ(stored("paused").next_run, paused.next_run) << "a paused routine is not touched";
  EXPECT_TRUE(stored("paused").retry_due);
  EXPECT_EQ(stored("going").next_run, going.next_run) << "due again once its run is recorded";
  EXPECT_FALSE(stored("retried").retry_due);
  EXPECT_EQ(stored("retried").next_run, std::nullopt) << "a retry alone moves no next run";
  EXPECT_EQ(stored("bad").next_run, "soon");
  // The request for the going run waits for it; the one for no routine is dropped.
  EXPECT_EQ(routines::take_run_now_requests(), (std::set<std::string, std::less<>>{"going"}));

  routines::add_run_now_request("paused");
  routines::add_run_now_request("bad");
  jobs = pass();
  ASSERT_EQ(jobs.size(), 2u) << "asked for, paused or not";
  EXPECT_EQ(jobs[0].routine.id, "paused");
  // The paused routine still has its retry flag set, but a run that was asked for goes out as a
  // fresh run and not as the retry.
  EXPECT_FALSE(jobs[0].retry);
  EXPECT_EQ(jobs[1].routine.id, "bad");
}

// A run's bot is the bot list's own record (its greeting worked out), and a
// data directory never set up gets its default bot from the first pass as
// from the first listing.
TEST_F(SchedulerTest, APassTakesItsBotsFromTheBotListsLoader) {
  bots::Bot welcomed = make_bot("b1", "Ada");
  welcomed.welcome = "Hi, I'm Ada.";
  save({welcomed});
  write_routines({due("r1", "2026-03-02T08:00:00+00:00")});
  set_now("2026-03-02T08:00:30Z");
  auto jobs = pass();
  ASSERT_EQ(jobs.size(), 1u);
  // The listing is the yardstick: the job's bot must equal it in every compared field, including
  // the greeting, which was never set here but only follows from the welcome text.
  auto listed = run(bots::load_bots());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u) << "a welcomed bot stands for the set-up";
  EXPECT_EQ(jobs[0].bot, listed->front());
  EXPECT_FALSE(jobs[0].bot.greeting.empty());

  // The bot list and the marker both go, so that the directory looks as if it had never been set
  // up.
  std::filesystem::remove(home() / "bots.json");
  std::filesystem::remove(home() / "bots" / std::string(bots::kMadeMarker));
  EXPECT_TRUE(pass().empty());
  // The file is read directly here. Going through load_bots could create the default bot itself,
  // and the check would no longer show that the pass had done so.
  auto made = run(bots::read_bots_file());
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ(made->front().name, "Nolm Bot");
  EXPECT_TRUE(stored().empty()) << "the routine's bot is gone";
}

TEST_F(SchedulerTest, StartUpTurnsCutOffRunsIntoOneRetry) {
  // "once" was cut off in its first run and "twice" in a run that was already the retry, so only
  // the first gets another try. "idle" has no session and is not a cut-off run.
  Routine once = routine("once", "b1", "n");
  once.run_session = "s1";
  Routine twice = routine("twice", "b1", "n");
  twice.run_session = "s2";
  twice.run_is_retry = true;
  write_routines({once, twice, routine("idle", "b1", "n")});
  run(recover_cut_off_runs(sink_));
  EXPECT_EQ(changes(), 1u);
  Routine a = stored("once");
  EXPECT_EQ(a.run_session, std::nullopt);
  EXPECT_TRUE(a.retry_due);
  Routine b = stored("twice");
  EXPECT_EQ(b.run_session, std::nullopt);
  EXPECT_FALSE(b.run_is_retry);
  EXPECT_FALSE(b.retry_due);
  ASSERT_TRUE(b.last_result);
  EXPECT_EQ(b.last_result->outcome, "failed");
  EXPECT_EQ(b.last_result->text, "Cut off by a restart twice; waits for its next run");
  // After the first call no routine has a session left. "once" still has its retry due, but that
  // flag by itself does not count as a cut-off run, so a second call changes nothing.
  run(recover_cut_off_runs(sink_));
  EXPECT_EQ(changes(), 1u) << "nothing cut off: no event";
}

// What a pass took, a kill stopped before the run's start was recorded: the
// pass's save holds it as owed, and the next start owes it again as it was
// taken, so the next pass runs it (or finds it missed) once.
TEST_F(SchedulerTest, ARunAPassTookIsOwedAgainAfterAKillBeforeItsStart) {
  struct Case {
    std::string what;
    Routine routine;
    bool asked;
    // What the job of the second pass must say, after the kill: a retry has to come back as a
    // retry, and a run that was asked for must not turn into one.
    bool retry;
    std::optional<int64_t> late;
    std::optional<std::string> missed;
  };
  Routine asked = routine("r1", "b1", "n");
  // The request is set in the routine itself, so it is saved with the list and does not depend on
  // the tables in memory that the kill below wipes.
  asked.run_asked = true;
  Routine paused_asked = asked;
  paused_asked.paused = true;
  Routine retried = routine("r1", "b1", "n");
  retried.retry_due = true;
  const std::vector<Case> cases = {
      {"asked", asked, true, false, std::nullopt, std::nullopt},
      {"asked while paused", paused_asked, true, false, std::nullopt, std::nullopt},
      {"retry", retried, false, true, std::nullopt, std::nullopt},
      {"due", due("r1", "2026-03-02T08:00:00+00:00", {.every_minutes = 60}), false, false, 600,
       std::nullopt},
      {"due at a time of day, seen the next day",
       due("r1", "2026-03-02T08:00:00+00:00", {.at = "09:00"}), false, false, std::nullopt,
       "Missed Mon 09:00: Nolm was not running then"},
  };
  for (const Case& c : cases) {
    write_routines({c.routine});
    set_now("2026-03-02T08:00:30Z");
    // The time-of-day case is first taken at the very second it is due and seen again a day later,
    // so only the time after the kill can make it missed.
    if (c.missed) set_now("2026-03-02T08:00:00Z");
    auto taken = pass();
    ASSERT_EQ(taken.size(), 1u) << c.what;
    Routine owed = stored("r1");
    ASSERT_TRUE(owed.run_owed) << c.what;
    // The same save that notes the run as owed clears the mark it came from. The file thus holds
    // the run in one place only, and recovery cannot bring it back twice.
    EXPECT_FALSE(owed.run_asked || owed.retry_due) << c.what;
    // The kill: no run task ran, and the next process starts.
    routines::forget_routine_runs_for_tests();
    run(recover_cut_off_runs(sink_));
    // Recovery turns the debt back into the original request, retry or due time and drops the owed
    // note, so the next pass needs no special case for it.
    EXPECT_FALSE(stored("r1").run_owed) << c.what;
    // At 08:10:00 the restored run is 600 s past its first due time of 08:00:00. Had the moved-on
    // next run been kept, the hourly routine would not be due here at all.
    set_now(c.missed ? "2026-03-03T08:00:30Z" : "2026-03-02T08:10:00Z");
    auto again = pass();
    if (c.missed) {
      EXPECT_TRUE(again.empty()) << c.what;
      ASSERT_TRUE(stored("r1").last_result) << c.what;
      EXPECT_EQ(stored("r1").last_result->text, c.missed) << c.what;
      // The missed result already settles this run, so there is no start or end left to record for
      // this case.
      continue;
    }
    ASSERT_EQ(again.size(), 1u) << c.what;
    EXPECT_EQ(again[0].retry, c.retry) << c.what;
    ASSERT_EQ(again[0].lateness.has_value(), c.late.has_value()) << c.what;
    if (c.late) {
      EXPECT_EQ(again[0].lateness->late.count(), *c.late) << c.what;
    }
    // The second pass marked the routine as starting again. With that mark wiped, the empty pass
    // below shows that an owed run is not taken by a pass on its own: only recover_cut_off_runs
    // gives it back.
    routines::forget_routine_runs_for_tests();
    // Taken once more, and then started: nothing is owed a third time.
    EXPECT_TRUE(pass().empty()) << c.what;
    // Noting the start drops the debt and the result then clears the session, so the last recovery
    // finds neither and makes nothing due.
    run(routines::note_run_started("r1", "s1", c.retry));
    run(routines::record_run_result("r1", "s1", routines::run_result("silent"), {}, sink_));
    run(recover_cut_off_runs(sink_));
    EXPECT_TRUE(pass().empty()) << c.what;
    routines::forget_routine_runs_for_tests();
  }
}

TEST_F(SchedulerTest, TwoPassesAtOnceStartOneRun) {
  auto executor = runtime::Runtime::global().executor();
  // How the two passes interleave differs from run to run, so the race is repeated. Whichever pass
  // gets the list first takes the run, and the other must see that it is gone; a sum of 2 would
  // mean a double start and 0 a lost run.
  for (int round = 0; round < 20; ++round) {
    write_routines({due("r1", "2026-03-02T08:00:00+00:00")});
    set_now("2026-03-02T08:00:30Z");
    auto a = asio::co_spawn(executor, scheduler_pass(sink_, options_), asio::use_future);
    auto b = asio::co_spawn(executor, scheduler_pass(sink_, options_), asio::use_future);
    EXPECT_EQ(a.get().size() + b.get().size(), 1u) << round;
    // Each round writes the same r1 as due again, and a mark left over from the last round would
    // make the sum 0.
    routines::remove_starting_routine("r1");
  }
}

TEST_F(SchedulerTest, AnEditDuringAPassIsNeitherLostNorUndone) {
  auto executor = runtime::Runtime::global().executor();
  set_now("2026-03-02T08:00:30Z");
  for (int round = 0; round < 20; ++round) {
    write_routines(
        {due("r1", "2026-03-02T08:00:00+00:00"), due("r2", "2026-03-02T09:00:00+00:00")});
    // The number of jobs is not checked, since both orders are right: if the pause lands first
    // nothing is due, and if the pass lands first r1 is taken and then paused. What must hold
    // either way is that the pass does not save a list it read before the edits, which would bring
    // r2 back or undo the pause.
    auto jobs = asio::co_spawn(executor, scheduler_pass(sink_, options_), asio::use_future);
    auto removed =
        asio::co_spawn(executor, routines::remove_routine("r2", std::nullopt), asio::use_future);
    auto paused = asio::co_spawn(executor, routines::set_routine_paused("r1", std::nullopt, true),
                                 asio::use_future);
    (void)jobs.get();
    ASSERT_TRUE(removed.get());
    ASSERT_TRUE(paused.get());
    auto list = stored();
    ASSERT_EQ(list.size(), 1u) << "the removal stays";
    EXPECT_TRUE(list[0].paused) << "the pause stays";
    routines::remove_starting_routine("r1");
  }
}

TEST_F(SchedulerTest, ARestartDecidedDuringAPassDoesNotHoldTheListForGood) {
  write_routines({due("r1", "2026-03-02T08:00:00+00:00")});
  set_now("2026-03-02T08:00:30Z");
  auto executor = runtime::Runtime::global().executor();
  std::future<std::vector<RunJob>> jobs;
  {
    // The pass takes its own count, then waits for the list.
    auto guard = run(routines::routines_lock().lock());
    // The list's lock is held here, so the pass can get no further than its own count. Waiting for
    // that count to leave zero makes sure that the pass has begun before the restart is decided.
    jobs = asio::co_spawn(executor, scheduler_pass(sink_, options_), asio::use_future);
    while (engine::sends_in_flight().load() == 0) std::this_thread::yield();
    // This is set before the guard goes out of scope, so the pass already finds the restart
    // pending when it gets the list and has to count its job.
    engine::restart_pending().store(true);
  }
  // Calling get() straight away would hang the whole test if the pass never finished; the bounded
  // wait turns that into a failure.
  ASSERT_EQ(jobs.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the job's count waited under the lock";
  auto handed = jobs.get();
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_GE(engine::sends_in_flight().load(), 1u) << "the job holds its count";
  // Destroying the jobs gives their counts back. The restart flag is shared by the whole process,
  // so it has to be reset for the tests that follow. Listing then needs the lock, and its success
  // shows that the pass let go of it.
  handed.clear();
  engine::restart_pending().store(false);
  EXPECT_TRUE(run(routines::list_routines(std::nullopt))) << "the list is free again";
}

}  // namespace
}  // namespace nolm::routine_runner
