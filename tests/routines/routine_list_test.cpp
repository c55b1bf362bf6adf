// "routines.json" read and written whole, and the operations on the list.

#include "routines/routine_list.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "analytics/feature_usage.h"
#include "base/time.h"
#include "routines/routine_time.h"
#include "routines_support.h"
#include "runtime/notify.h"

namespace nolm::routines {
namespace {

namespace asio = boost::asio;
using testing::run;

// The text is parsed once and the clock returns that same instant on every call, so next runs can
// be compared as exact strings. Text that is no time makes value() throw. Berlin is one hour ahead
// of UTC on the dates used here.
RoutineClock clock_at(const char* utc) {
  const auto t = parse_rfc3339_parts(utc).value().utc;
  return RoutineClock{.zone = named_zone("Europe/Berlin"),
                      .now = [t] { return std::chrono::sys_time<std::chrono::nanoseconds>(t); }};
}

// The tests call the list's operations directly and then read the file back with stored(), so an
// answer and what was saved can be compared. No scheduler takes part: a request to run stays in
// the file for the test to look at.
class RoutineListTest : public testing::RoutinesTest {
 protected:
  // Both bots are declared further down but are set up before this body runs, since members are
  // initialised ahead of the constructor's body.
  RoutineListTest() { save({ada_, bo_}); }
  Result<Routine> create(const bots::Bot& bot, std::string name,
                         Schedule schedule = {.every_minutes = 60},
                         std::optional<std::string> check = std::nullopt) {
    // Creation always happens at 08:00 UTC, which is 09:00 in Berlin, so an hourly routine first
    // runs at 09:00 UTC. The default check is none.
    return run(create_routine(bot, std::move(name), "look around", std::move(schedule),
                              std::move(check), clock_at("2026-03-02T08:00:00Z")));
  }
  bots::Bot ada_ = make_bot("b1", "Ada");
  bots::Bot bo_ = make_bot("b2", "Bo");
};

TEST_F(RoutineListTest, TheFileIsReadWholeAndWrittenInItsKeyOrder) {
  EXPECT_TRUE(stored().empty()) << "no file yet";
  // An empty file, one of blanks and an empty list all mean no routines. A lone "[" is different:
  // the next test shows it refused as unparseable.
  for (const char* text : {"", "  \n", "[]"}) {
    nolm::testing::write_file(routines_file(), text);
    EXPECT_TRUE(stored().empty()) << text;
  }
  Routine full = routine("r0a1b2c3", "b1", "Digest");
  full.check = "git log -1";
  full.paused = true;
  full.next_run = "2026-03-02T08:00:00+00:00";
  full.last_result =
      RunResult{.outcome = "replied", .text = "hi", .at = "2026-03-02T08:01:00+00:00"};
  full.check_hash = "ab";
  full.check_failing = full.run_is_retry = full.retry_due = true;
  full.run_session = "s1";
  // The whole text is compared, so a change in key names or key order fails here. In the schedule
  // the unset time of day is left out, while the empty list of days is written.
  EXPECT_EQ(json::to_string(full),
            R"({"id":"r0a1b2c3","botId":"b1","name":"Digest","prompt":"do Digest",)"
            R"("schedule":{"everyMinutes":30,"days":[]},"check":"git log -1","paused":true,)"
            R"("created":"2026-03-01T08:00:00+00:00","nextRun":"2026-03-02T08:00:00+00:00",)"
            R"("lastResult":{"outcome":"replied","text":"hi","at":"2026-03-02T08:01:00+00:00"},)"
            R"("checkHash":"ab","checkFailing":true,"runSession":"s1","runIsRetry":true,)"
            R"("retryDue":true})");
  // Unset fields are not all treated alike: nextRun and lastResult are written as null and paused
  // as false, while the check, its hash, the session and the retry flags are left out.
  EXPECT_EQ(json::to_string(routine("r1", "b1", "Bare", {.at = "09:00"})),
            R"({"id":"r1","botId":"b1","name":"Bare","prompt":"do Bare",)"
            R"("schedule":{"at":"09:00","days":[]},"paused":false,)"
            R"("created":"2026-03-01T08:00:00+00:00","nextRun":null,"lastResult":null})");

  // Nulls read as absent, an empty schedule never runs, unknown keys go at
  // the next save.
  nolm::testing::write_file(routines_file(),
                            R"([{"id":"r1","botId":"b1","name":"n","prompt":"p","schedule":{},)"
                            R"("created":"2026-03-01T08:00:00+00:00","nextRun":null,)"
                            R"("lastResult":null,"extra":[1]}])");
  auto read = stored();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].next_run, std::nullopt);
  EXPECT_EQ(read[0].schedule, Schedule{});
  // Any operation that saves would do here. The list is read, changed and written whole, and that
  // is what drops the unknown key.
  ASSERT_TRUE(run(run_routine_now("r1", std::nullopt)));
  EXPECT_EQ(nolm::testing::read_file(routines_file()).find("extra"), std::string::npos);
}

TEST_F(RoutineListTest, AFileThatDoesNotParseIsRefusedEverywhereAndLeftAsItIs) {
  const std::string path = routines_file().string();
  // The first text lacks "created", the second repeats a key, the third is no list and the last is
  // cut short. All are refused as a whole; no routine is rescued from a partly good file.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"([{"id":"r1","botId":"b1","name":"n","prompt":"p","schedule":{}}])",
       "could not parse " + path},
      {R"([{"id":"r1","id":"r2"}])", "could not parse " + path},
      {R"({"not":"a list"})", "could not parse " + path},
      {"[", "could not parse " + path},
  };
  for (const auto& c : cases) {
    nolm::testing::write_file(routines_file(), c.text);
    std::vector<std::string> errors;
    // The parameter is generic because the six operations return different result types. A failed
    // ASSERT leaves only this lambda and not the test, so the loop below still looks at the errors
    // gathered so far.
    auto note = [&](const auto& result) {
      ASSERT_FALSE(result);
      errors.push_back(result.error());
    };
    note(run(list_routines(std::nullopt)));
    note(create(ada_, "New"));
    note(run(set_routine_paused("r1", std::nullopt, true)));
    note(run(remove_routine("r1", std::nullopt)));
    note(run(run_routine_now("r1", std::nullopt)));
    note(run(update_routine("r1", "a", "b")));
    // Only the start is compared, so the message may go on with details from the parser.
    for (const auto& e : errors) EXPECT_TRUE(e.starts_with(c.error)) << e;
    // Six operations, five of which would change the list, have run by now. The bytes must be the
    // same, since saving after a failed read would wipe out whatever the user could still repair.
    EXPECT_EQ(nolm::testing::read_file(routines_file()), c.text);
  }
}

TEST_F(RoutineListTest, CreationChecksNamePromptScheduleLimitAndNames) {
  auto first = create(ada_, "  Standup ", {.every_minutes = 60}, "  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "Standup");
  EXPECT_EQ(first->check, std::nullopt) << "a blank check is none";
  EXPECT_EQ(first->next_run, "2026-03-02T09:00:00+00:00") << "one interval after creation";
  EXPECT_EQ(first->created, "2026-03-02T08:00:00+00:00");
  // An id is the letter r followed by eight more characters, like "r1a2b3c4" below.
  EXPECT_EQ(first->id.size(), 9u);
  EXPECT_EQ(first->id[0], 'r');
  EXPECT_EQ(stored(), std::vector<Routine>{*first});

  auto daily = create(ada_, "Daily", {.at = "10:00"});
  EXPECT_EQ(daily->next_run, "2026-03-02T09:00:00+00:00") << "10:00 in Berlin, later today";

  // Day 9 matches no weekday, so that schedule has no next run and is refused at creation. In the
  // last case "standup " clashes with "Standup": names are compared without outer blanks and
  // without regard to case, and the message shows the name as trimmed.
  struct Case {
    bots::Bot bot;
    std::string name;
    Schedule schedule;
    std::string error;
  } refusals[] = {
      {ada_, "   ", {.every_minutes = 60}, "a routine needs a name and a prompt"},
      {ada_, "x", {.at = "09:00", .days = {9}}, "that schedule never runs"},
      {ada_,
       "standup ",
       {.every_minutes = 60},
       "this bot already has a routine named standup — remove it or pick another name"},
  };
  for (const auto& c : refusals) {
    auto made = create(c.bot, c.name, c.schedule);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
  }
  EXPECT_TRUE(create(bo_, "Standup")) << "another bot may use the name";
  // Three routines are stored here and one belongs to Bo, so i starts at 2, the number Ada has.
  // The loop then adds 18 more, which brings her to exactly 20, and the next creation must fail on
  // the limit.
  for (int i = stored().size() - 1; i < 20; ++i) {
    ASSERT_TRUE(create(ada_, "r" + std::to_string(i)));
  }
  EXPECT_EQ(create(ada_, "one more").error(), "a bot holds at most 20 routines — remove one first");
  EXPECT_TRUE(create(bo_, "one more")) << "other bots' routines are not counted";
}

TEST_F(RoutineListTest, TwoCreationsAtOnceCannotBothPassTheLimitOrTheName) {
  // Nineteen leaves one free place. The first pair has different names and can clash only over
  // that place; the second pair also shares a name apart from its case.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(create(ada_, "r" + std::to_string(i)));
  for (auto names : {std::pair{"A", "B"}, std::pair{"Same", "same"}}) {
    auto executor = runtime::Runtime::global().executor();
    auto spawn = [&](const char* name) {
      return asio::co_spawn(executor,
                            create_routine(ada_, name, "p", {.every_minutes = 60}, std::nullopt),
                            asio::use_future);
    };
    auto a = spawn(names.first);
    auto b = spawn(names.second);
    // Both results are fetched before they are compared, so neither creation is still running when
    // the file is read. One must win and one must lose; if each checked the list before the other
    // had saved, both would win and the file would hold 21.
    const bool made_a = a.get().has_value();
    const bool made_b = b.get().has_value();
    EXPECT_NE(made_a, made_b) << names.first;
    EXPECT_EQ(stored().size(), 20u);
    // Removing the winner brings the list back to 19, so the next pair meets the same single free
    // place.
    ASSERT_TRUE(run(remove_routine(made_a ? names.first : names.second, std::nullopt)));
  }
}

TEST_F(RoutineListTest, FindingByIdThenByNameWithinABot) {
  // The second routine is named like the first one's id. The exact id wins, so "r1a2b3c4" finds
  // the first, while "R1A2B3C4" is no id because ids keep their case, and so finds the second by
  // name. The stored "Digest " has a trailing blank, which the name search ignores.
  std::vector<Routine> list = {routine("r1a2b3c4", "b1", "Standup"),
                               routine("r00000002", "b1", "r1a2b3c4"),
                               routine("r3", "b1", "Digest"), routine("r4", "b2", "Digest ")};
  struct Case {
    std::string reference;
    std::optional<std::string> bot;
    // The expected id or the expected error. A bot narrows the search by id as well: r3 exists but
    // belongs to b1, so asking for it within b2 finds nothing.
    Result<std::string> id;
  } cases[] = {
      {"  r1a2b3c4 ", std::nullopt, "r1a2b3c4"},
      {"R1A2B3C4", std::nullopt, "r00000002"},
      {"STANDUP", std::nullopt, "r1a2b3c4"},
      {"Digest", std::nullopt,
       std::unexpected("several routines are named Digest — name one by id")},
      {"digest", "b2", "r4"},
      {"r3", "b2", std::unexpected("no routine r3 — `nolm bot routine ls` lists them")},
      {"nothing", std::nullopt,
       std::unexpected("no routine nothing — `nolm bot routine ls` lists them")},
  };
  for (const auto& c : cases) {
    auto found = find_routine(list, c.reference, c.bot);
    if (c.id) {
      ASSERT_TRUE(found) << c.reference << ": " << found.error();
      EXPECT_EQ((*found)->id, *c.id) << c.reference;
    } else {
      EXPECT_EQ(found.error(), c.id.error()) << c.reference;
    }
  }
}

TEST_F(RoutineListTest, PausingClearsTheNextRunAndResumingCountsFromThen) {
  auto made = create(ada_, "Hourly");
  ASSERT_TRUE(made);
  // A reference by name ignores case here too. Pausing drops the next run, so no old due time is
  // left waiting for the resume.
  auto paused = run(set_routine_paused("hourly", std::nullopt, true));
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
  EXPECT_EQ(paused->next_run, std::nullopt);
  auto resumed =
      run(set_routine_paused(made->id, "b1", false, clock_at("2026-03-03T08:00:00.250Z")));
  // Resuming at 08:00:00.250 gives 09:00:00, so the fraction of a second is dropped from the
  // stored time. The pause itself lasted a day, and the runs within it are not made up.
  EXPECT_EQ(resumed->next_run, "2026-03-03T09:00:00+00:00") << "an hour after resuming";
  EXPECT_EQ(stored(made->id).next_run, resumed->next_run);

  // The new name equals the routine's own old name apart from case. That is no clash, because a
  // routine is not compared with itself, whereas "other" may not take the name. Changing name and
  // prompt leaves the next run where it was.
  auto renamed = run(update_routine(made->id, " HOURLY ", " new prompt "));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "HOURLY");
  EXPECT_EQ(renamed->prompt, "new prompt");
  EXPECT_EQ(renamed->next_run, resumed->next_run);
  ASSERT_TRUE(create(ada_, "Other"));
  EXPECT_EQ(run(update_routine("other", "hourly", "p")).error(),
            "this bot already has a routine named hourly — pick another name");
  EXPECT_EQ(run(update_routine("other", " ", "p")).error(), "a routine needs a name and a prompt");
}

TEST_F(RoutineListTest, RemovalKeepsTheOrderAndRunNowWakesTheScheduler) {
  auto a = create(ada_, "A");
  auto b = create(ada_, "B");
  auto c = create(ada_, "C");
  auto removed = run(remove_routine("b", std::nullopt));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, b->id);
  EXPECT_EQ(stored(), (std::vector<Routine>{*a, *c}));

  // The routine is paused before it is asked for, to show that a request is accepted and saved for
  // a paused routine too.
  ASSERT_TRUE(run(set_routine_paused("c", std::nullopt, true)));
  auto asked = run(run_routine_now("c", std::nullopt));
  ASSERT_TRUE(asked);
  // Kept in the file alone, so a kill before the scheduler takes it loses
  // nothing, and no second copy in memory is served as a second run.
  EXPECT_TRUE(stored()[1].run_asked);
  EXPECT_TRUE(take_run_now_requests().empty());
  // If run_routine_now had left no wake-up behind, this wait would not return.
  run(scheduler_wakeup().notified());  // the stored permit: returns at once

  auto listed = run(list_routines(std::string("b1")));
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(run(list_routines(std::string("b2")))->empty());
}

TEST_F(RoutineListTest, TheBotOfARequestAndTheAddedEvent) {
  // "chat" has Ada's own folder and so belongs to her, while "elsewhere" works in a folder that is
  // no bot's.
  index({item("chat", ada_.path), item("elsewhere", (home() / "work").string())});
  struct Case {
    std::optional<std::string> bot, session;
    // Three answers have to be told apart: a bot, a success without a bot, and an error. A session
    // that is unknown or outside a bot's folder is the second, while a bot asked for by a wrong
    // name is the third. A named bot also wins over the session, as Bo does over Ada's chat.
    Result<std::optional<std::string>> id;
  } cases[] = {
      {"Bo", "chat", std::optional<std::string>("b2")},
      {std::nullopt, "chat", std::optional<std::string>("b1")},
      {std::nullopt, "elsewhere", std::optional<std::string>()},
      {std::nullopt, "unknown", std::optional<std::string>()},
      {std::nullopt, std::nullopt, std::optional<std::string>()},
      {"Cy", std::nullopt, std::unexpected("no bot named \"Cy\" — `nolm bot ls` lists them")},
  };
  for (const auto& c : cases) {
    auto bot = run(routine_bot(c.bot, c.session));
    if (!c.id) {
      EXPECT_EQ(bot.error(), c.id.error());
      continue;
    }
    ASSERT_TRUE(bot) << bot.error();
    std::optional<std::string> id;
    if (*bot) id = (*bot)->id;
    EXPECT_EQ(id, *c.id);
  }
  nolm::testing::write_file(home() / "sessions" / "index.json", "{broken");
  EXPECT_FALSE(run(routine_bot(std::nullopt, std::string("chat"))))
      << "an unreadable index is a failure, not no bot";

  analytics::UsageCapture usage;
  track_routine_added({.every_minutes = 5}, true);
  track_routine_added({.at = "09:00"}, false);
  auto events = usage.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "routine_added");
  // The event tells only the kind of schedule and whether there is a check; the five minutes and
  // the 09:00 do not appear in it.
  EXPECT_EQ(events[0].properties, R"({"check":true,"schedule":"every"})");
  EXPECT_EQ(events[1].properties, R"({"check":false,"schedule":"at"})");
}

}  // namespace
}  // namespace nolm::routines
