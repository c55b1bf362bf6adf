// The run tables, the reply and output helpers, and the outcome of a run's
// turn as "routines.json" records it.

#include "routines/routine_runs.h"

#include <gtest/gtest.h>

#include <functional>

#include "events/event_sink.h"
#include "routines_support.h"

namespace nolm::routines {
namespace {

using testing::run;

// Case, outer blanks and trailing dots do not matter, and what is left must be empty or exactly
// "nothing new" with one blank between the words. An exclamation mark or a further word makes it a
// real reply, so that a reply with something to say is not swallowed as silent.
TEST(SaysNothingNew, RepliesWithNothingToReport) {
  struct Case {
    std::optional<std::string> reply;
    bool quiet;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"   ", true},
      {"...", true},
      {"Nothing new.", true},
      {"NOTHING NEW", true},
      {"  nothing new...  ", true},
      {" nothing NEW.. \n", true},
      {"nothing new!", false},
      {"nothing  new", false},
      {"nothing new here", false},
      {"No news", false},
      {"nothing newer", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(says_nothing_new(c.reply), c.quiet) << c.reply.value_or("(none)");
  }
}

TEST(CheckOutput, HashAndLastCharacters) {
  EXPECT_EQ(check_output_hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(check_output_hash("42\n"),
            "084c799cd551dd1d8d5c5f9a5d593b2e931f5e36122ee5c793c1d08a19839cc0");
  // The output is hashed as it is, without trimming, so a line break more or less counts as a
  // change.
  EXPECT_NE(check_output_hash("42"), check_output_hash("42\n"));
  // The count is in characters and not in bytes: three characters of "a😀b😀" are nine bytes.
  // Cutting by bytes could split a character and leave invalid UTF-8. A count larger than the text
  // gives the whole text.
  struct Case {
    std::string text;
    size_t n;
    std::string tail;
  } cases[] = {
      {"abc", 200, "abc"}, {"abc", 2, "bc"},    {"abc", 0, ""},
      {"", 3, ""},         {"grüße", 3, "üße"}, {"日本語テキスト", 4, "テキスト"},
      {"a😀b😀", 3, "😀b😀"},  {"a😀b😀", 1, "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_chars(c.text, c.n), c.tail) << c.text << c.n;
}

TEST(ReplyReportLine, FirstNonBlankLineOfAtMost160Characters) {
  const std::string long_line(300, 'x');
  std::string umlauts;
  // Each "ü" takes two bytes in UTF-8, so the limit of 160 characters is met at byte 320, which is
  // what the expected substr cuts. With plain x the two counts are the same and would hide a
  // mix-up.
  for (int i = 0; i < 200; ++i) umlauts += "ü";
  struct Case {
    std::string reply;
    std::string line;
  } cases[] = {
      {"  Found two.  \nmore", "Found two."},
      {"\n   \n" + long_line + "\nlast", std::string(160, 'x')},
      {umlauts, umlauts.substr(0, 320)},
      {"one\r\ntwo", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_report_line(c.reply), c.line);
}

class RunOutcomeTest : public testing::RoutinesTest {
 protected:
  // A routine r1 whose run goes on in session s1, its check having found
  // something new.
  void start_run(std::optional<std::string> old_hash = std::nullopt) {
    // The retry flag and an old hash are set so that the tests can see whether the end of the run
    // clears the one and replaces the other. The session has to be in the file and in the
    // in-flight table alike, as finishing a run uses both.
    Routine r = routine("r1", "b1", "Digest");
    r.check = "true";
    r.check_hash = old_hash;
    r.run_session = "s1";
    r.run_is_retry = true;
    write_routines({r, routine("r2", "b1", "Other")});
    enter_run_in_flight("s1", "r1");
    enter_pending_check("s1", CheckResult{.hash = "new-hash"});
  }
  // True means that the run goes on because it is waiting for its bot. False covers everything
  // else: recorded, already over, or left as it was.
  bool finish(std::optional<std::string> reply, bool succeeded, bool stopping = false) {
    return run(finish_routine_run(sink_, "s1", std::move(reply), succeeded, stopping));
  }
  // Counts all events since the fixture was built, so a test that goes through several runs
  // compares with an earlier count.
  size_t changes() const {
    size_t n = 0;
    for (const auto& e : capture_.events()) n += e.name == "routines_changed" ? 1 : 0;
    return n;
  }
  events::EventSink sink_;
  // This has to stay below sink_: members are initialised in the order they are declared, and the
  // capture is built on the sink.
  events::EventCapture capture_{sink_};
};

TEST_F(RunOutcomeTest, TheTurnsReplyDecidesTheOutcome) {
  struct Case {
    std::optional<std::string> reply;
    bool succeeded;
    RunResult result;
    std::optional<std::string> hash;
  } cases[] = {
      {"Nothing new.", true, {.outcome = "silent"}, "new-hash"},
      {"  \n ", true, {.outcome = "silent"}, "new-hash"},
      {std::nullopt, true, {.outcome = "silent"}, "new-hash"},
      {"\nTwo builds broke.\nDetails",
       true,
       {.outcome = "replied", .text = "Two builds broke."},
       "new-hash"},
      // A failed turn keeps the old check state.
      {"half", false, {.outcome = "failed", .text = "The turn failed"}, "old-hash"},
  };
  // Each case starts over from "old-hash" with "new-hash" pending. A failed turn keeps the old
  // hash, so the same output counts as new again at the next check and the news is not lost.
  for (const auto& c : cases) {
    start_run("old-hash");
    const size_t before = changes();
    EXPECT_FALSE(finish(c.reply, c.succeeded));
    Routine r = stored("r1");
    ASSERT_TRUE(r.last_result);
    EXPECT_EQ(r.last_result->outcome, c.result.outcome);
    EXPECT_EQ(r.last_result->text, c.result.text);
    EXPECT_EQ(r.check_hash, c.hash);
    EXPECT_EQ(r.run_session, std::nullopt);
    EXPECT_FALSE(r.run_is_retry);
    EXPECT_EQ(changes(), before + 1);
    EXPECT_FALSE(run_in_flight("s1"));
    // The pending check is used up even when the turn failed, so it cannot be stored by a later
    // run.
    EXPECT_EQ(take_pending_check("s1"), std::nullopt);
    // Recorded once: a later end of turn finds nothing.
    EXPECT_FALSE(finish("again", true));
    EXPECT_EQ(stored("r1").last_result->outcome, c.result.outcome);
    EXPECT_EQ(changes(), before + 1);
  }
}

TEST_F(RunOutcomeTest, ARunThatAskedItsBotGoesOnUntilATurnWithoutAMessage) {
  start_run();
  // A message to the bot keeps the run open for one more turn: finish returns true, and session
  // and table entry stay. The message is used up by that, so the next turn without a new one ends
  // the run with its own reply.
  note_routine_reply("s1");
  EXPECT_TRUE(finish("asked the bot", true));
  EXPECT_EQ(stored("r1").last_result, std::nullopt);
  EXPECT_EQ(stored("r1").run_session, "s1");
  EXPECT_TRUE(run_in_flight("s1"));
  EXPECT_FALSE(finish("It answered: all green.", true));
  EXPECT_EQ(stored("r1").last_result->text, "It answered: all green.");

  // A message in a failed last turn does not keep the run going.
  start_run();
  note_routine_reply("s1");
  EXPECT_FALSE(finish(std::nullopt, false));
  EXPECT_EQ(stored("r1").last_result->outcome, "failed");
  EXPECT_FALSE(take_messaged_session("s1"));
}

TEST_F(RunOutcomeTest, AFailureWhileStoppingLeavesTheRunForARetry) {
  start_run();
  EXPECT_FALSE(finish(std::nullopt, false, /*stopping=*/true));
  EXPECT_EQ(stored("r1").run_session, "s1");
  EXPECT_EQ(stored("r1").last_result, std::nullopt);
  // The entry stays in the table, so a turn that does end well before the process is gone can
  // still be recorded. Otherwise the session left in the file is what start-up later turns into a
  // retry.
  EXPECT_TRUE(run_in_flight("s1"));
  EXPECT_EQ(changes(), 0u);
  // A turn that succeeds while stopping is still recorded.
  EXPECT_FALSE(finish("Done.", true, /*stopping=*/true));
  EXPECT_EQ(stored("r1").last_result->outcome, "replied");
}

TEST_F(RunOutcomeTest, StoringKeepsANewerRunsSessionAndSkipsARemovedRoutine) {
  // The stored session is s2 while the result below comes from s1. The late result is kept as the
  // last one, but the session and retry flag belong to the newer run and must not be cleared, or
  // that run could no longer be followed.
  Routine r = routine("r1", "b1", "Digest");
  r.run_session = "s2";
  r.run_is_retry = true;
  r.check_hash = "kept";
  write_routines({r});
  run(record_run_result("r1", "s1", run_result("timed_out", "Timed out after 5m"),
                        CheckResult{.hash = "", .failing = true}, sink_));
  Routine after = stored("r1");
  EXPECT_EQ(after.last_result->outcome, "timed_out");
  EXPECT_EQ(after.run_session, "s2");
  EXPECT_TRUE(after.run_is_retry);
  // An empty hash in the check result means that there is no new one to store, so the old one
  // stays. The failing flag is taken over all the same.
  EXPECT_EQ(after.check_hash, "kept");
  EXPECT_TRUE(after.check_failing);
  // A routine removed during its run is not brought back by its result. The event is still sent,
  // which makes the count 2.
  run(record_run_result("gone", "s1", run_result("silent"), std::nullopt, sink_));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(changes(), 2u);

  run(note_run_started("r1", "s3", false));
  EXPECT_EQ(stored("r1").run_session, "s3");
  run(note_run_started("r1", std::nullopt, false));
  EXPECT_EQ(stored("r1").run_session, std::nullopt);
  EXPECT_EQ(changes(), 2u) << "marking a run emits nothing";
}

// A run a pass took is owed until the save that records its start or its
// end: only those saves drop the debt, so a kill before them keeps it.
TEST_F(RunOutcomeTest, TheRunAPassOwesIsSettledByTheSaveThatStartsOrEndsIt) {
  // The debt is put straight into the file, as a pass would have saved it, so each step below can
  // be tried without running the scheduler.
  const routines::OwedRun owed{.due = "2026-03-02T08:00:00+00:00", .retry = true};
  struct Case {
    std::string what;
    std::function<void()> step;
    // Whether the step drops the debt. The last case does not: its result names session s0, which
    // is not a session the routine has on record, so it says nothing about the run that is owed.
    bool settled;
    std::optional<std::string> session;
  };
  const std::vector<Case> cases = {
      {"its session noted", [&] { run(note_run_started("r1", "s1", true)); }, true, "s1"},
      {"no change found",
       [&] { run(record_routine_result("r1", run_result("no_change"), {}, sink_)); }, true,
       std::nullopt},
      {"its session did not open",
       [&] {
         // The start is noted first, and the failure then has to take the session out again. Left
         // in the file, it would look like a run still going on and hold back the next one.
         run(note_run_started("r1", "s1", true));
         run(record_start_failure("r1", run_result("failed", "no agent"), sink_));
       },
       true, std::nullopt},
      {"another session recorded",
       [&] { run(record_run_result("r1", "s0", run_result("silent"), {}, sink_)); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Routine r = routine("r1", "b1", "Digest");
    r.run_owed = owed;
    write_routines({r});
    c.step();
    Routine after = stored("r1");
    EXPECT_EQ(after.run_owed.has_value(), !c.settled) << c.what;
    EXPECT_EQ(after.run_session, c.session) << c.what;
  }
}

TEST_F(RunOutcomeTest, AnUnreadableFileIsLeftAsItWasAndTheEventIsNotSent) {
  start_run();
  // The closing bracket is missing, so the list cannot be read when the run ends. The result is
  // dropped instead of being saved over the file, and no event tells listeners of a change that
  // did not happen.
  nolm::testing::write_file(routines_file(), "[{\"id\": 1}");
  EXPECT_FALSE(finish("Found one.", true));
  EXPECT_EQ(nolm::testing::read_file(routines_file()), "[{\"id\": 1}");
  EXPECT_EQ(changes(), 0u);
}

}  // namespace
}  // namespace nolm::routines
