// Reading session logs back: whole, by recent turns, since a known event and
// by tool call; unreadable lines skipped, and noted only by the reads of whole
// runs of lines.

#include "store/session_log_reader.h"

#include <gtest/gtest.h>

#include "store/log_support.h"
#include "store/session_attachments.h"
#include "store/subagent_runs.h"

namespace nolm::store {
namespace {

using testing::assistant_text;
using testing::ids_of;
using testing::Line;
using testing::log_of_lines;
using testing::LogTest;
using testing::user_message;

using Ids = std::vector<std::string>;

// Builds one event as a line without its line feed; callers add that or leave it to log_of_lines.
// The subagent argument is raw JSON, so the default is the JSON word null and not a quoted string.
std::string line(std::string id, std::string payload, std::string subagent = "null") {
  // The counter runs on across calls and tests in the same process, so an event's number depends
  // on what ran before. The tests here therefore compare ids, not numbers.
  static uint64_t seq = 0;
  return Line{std::move(id), seq++, std::move(payload), std::move(subagent)}.text();
}

class LogReading : public LogTest {
 protected:
  // The result and what went to standard error meanwhile.
  template <class T>
  std::pair<T, std::string> noted(asio::awaitable<T> task) {
    ::testing::internal::CaptureStderr();
    // A coroutine returning asio::awaitable starts suspended, so a read handed in as an argument
    // does its work inside run(), after the capture has begun. The result is kept in a local so
    // that the capture is ended only once the read is over.
    T out = run(std::move(task));
    return {std::move(out), ::testing::internal::GetCapturedStderr()};
  }
  // Passes the page's own terms through: before is a byte offset in the log where the page must
  // end, and nullopt means the end of the log.
  Result<EventPage> turns(std::optional<uint64_t> before, uint32_t n, std::string id = "s1") {
    return run(read_recent_turns(std::move(id), before, n));
  }
};

TEST_F(LogReading, UnreadableLinesAreSkippedAndNotedOnceBlankOnesSilently) {
  // Two different failures count alike: "not json" does not parse at all, while {"id":"c"} is
  // valid JSON that lacks the rest of an event. Together they make the 2 in the note.
  write_log("s1", log_of_lines({line("a", assistant_text("x")), "not json", "{\"id\":\"c\"}",
                                line("d", assistant_text("y"))}));
  auto [events, note] = noted(read_session_events("s1"));
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (Ids{"a", "d"}));
  EXPECT_EQ(note, "[session log] s1: skipped 2 unreadable line(s)\n");

  // The blank lines cover a leading line feed, a line of space, tab, form feed and carriage
  // return, and an empty one. None may raise the skipped count, and the carriage return that ends
  // b's line must not spoil that event.
  write_log("s2", "\n" + line("a", assistant_text("x")) + "\n \t\f\r\n\n" +
                      line("b", assistant_text("y")) + "\r\n");
  auto [blank, quiet] = noted(read_session_events("s2"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(ids_of(*blank), (Ids{"a", "b"}));
  EXPECT_EQ(quiet, "");
}

TEST_F(LogReading, TheStumpOfATornEventGivesWayToTheEventAfterIt) {
  std::string torn = line("t", assistant_text("cut"));
  // The first 40 bytes of t and all of b share one line, with no line feed between them. Since b
  // can be read from that line, the line does not count as unreadable and the note stays empty,
  // though t itself is lost.
  write_log("s1", log_of_lines({torn.substr(0, 40) + line("b", assistant_text("whole"))}));
  auto [events, note] = noted(read_session_events("s1"));
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (Ids{"b"}));
  EXPECT_EQ(note, "");
}

TEST_F(LogReading, RunsOfLinesNoteUnreadableOnesAndPickedLinesDropThemQuietly) {
  // Each broken line passes the byte test of one reader: a subagent start, a
  // media hint, a call of Nolm's own tool.
  write_log("s1", log_of_lines({
                      line("u1", user_message("go")),
                      "not json",
                      R"({"id":"x","payload":{"type":"subagent_started")",
                      R"({"id":"y","payload":{"images":[{"broken)",
                      R"({"id":"z","payload":{"type":"tool_call_started","name":"nolm)",
                      line("a", assistant_text("done")),
                  }));
  // The 4 are "not json" and the three cut-off JSON lines. All of them stand after u1, so the last
  // turn and the events since u1 both run over the same four and must give the same note.
  const std::string note = "[session log] s1: skipped 4 unreadable line(s)\n";

  auto [page, turns_note] = noted(read_recent_turns("s1", std::nullopt, 1));
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(page->events), (Ids{"u1", "a"}));
  EXPECT_EQ(turns_note, note);

  auto [since, since_note] = noted(read_events_since("s1", {"u1"}));
  ASSERT_TRUE(since && *since);
  EXPECT_EQ(ids_of(**since), (Ids{"a"}));
  EXPECT_EQ(since_note, note);

  // The broken media line is the one candidate in this log. Once it is dropped the answer equals a
  // default page, with no events and no older offset, and nothing is printed.
  auto [media, media_note] = noted(read_attachment_events("s1", UINT64_MAX, 1));
  ASSERT_TRUE(media);
  EXPECT_EQ(*media, EventPage{});
  EXPECT_EQ(media_note, "");

  // A subagent start that cannot be read yields no run and no position to continue from, rather
  // than an error.
  auto [runs, runs_note] = noted(list_subagent_runs("s1", {}, std::nullopt, 5, std::nullopt));
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->runs.empty());
  EXPECT_EQ(runs->next, std::nullopt);
  EXPECT_EQ(runs_note, "");
}

TEST_F(LogReading, RecentTurnsPageBackByWholeTurns) {
  std::vector<std::string> lines;
  // User messages fall on l1, l4 and l7, which makes three turns of three lines each.
  for (int i = 1; i <= 9; ++i) {
    std::string id = "l" + std::to_string(i);
    lines.push_back(line(id, i % 3 == 1 ? user_message(id) : assistant_text(id)));
  }
  std::string log = log_of_lines(lines);
  write_log("s1", log);
  // Pages are addressed by byte offset, so the expected value is the place in the log where the
  // text of l4 begins.
  uint64_t line4 = log.find(lines[3]);

  auto last2 = turns(std::nullopt, 2);
  ASSERT_TRUE(last2);
  EXPECT_EQ(ids_of(last2->events), (Ids{"l4", "l5", "l6", "l7", "l8", "l9"}));
  EXPECT_EQ(last2->older_before, line4);
  // The offset from the previous page goes back in unchanged. It is exclusive: l4 is not repeated.
  // Two turns are asked for and one is left, so the page holds l1 to l3, and nullopt tells the
  // caller to stop paging.
  auto first = turns(line4, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(first->events), (Ids{"l1", "l2", "l3"}));
  EXPECT_EQ(first->older_before, std::nullopt);

  EXPECT_EQ(ids_of(turns(std::nullopt, 0)->events), (Ids{"l7", "l8", "l9"}));  // 0 reads as 1
  EXPECT_EQ(turns(std::nullopt, 5)->events.size(), 9u);  // fewer turns than asked
  EXPECT_EQ(turns(std::nullopt, 5)->older_before, std::nullopt);
  // Nothing lies before offset 0, so the page is empty and has no older offset, even though the
  // log has events.
  EXPECT_EQ(turns(0, 1), EventPage{});
  EXPECT_EQ(turns(log.size() + 500, 1)->events.size(), 3u);  // beyond the end: the end
}

TEST_F(LogReading, QueuedMessagesAndSubagentMessagesStartNoTurn) {
  std::string sub = R"({"id":"task-1","label":null})";
  write_log("s1", log_of_lines({
                      line("u1", user_message("go")),
                      line("q", user_message("later", R"(,"queued":true)")),
                      line("s", user_message("sub", R"(,"queued":false)"), sub),
                      line("a", assistant_text("done")),
                  }));
  // With one turn asked for, the page has to reach back to u1. If q or s began a turn, it would
  // start there instead and u1 would be missing.
  auto page = turns(std::nullopt, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(page->events), (Ids{"u1", "q", "s", "a"}));
  EXPECT_EQ(page->older_before, std::nullopt);
  EXPECT_TRUE(is_user_message_line(line("x", user_message("x"))));
  EXPECT_FALSE(is_user_message_line(line("x", user_message("x", R"(,"queued":true)"))));
  EXPECT_FALSE(is_user_message_line(line("x", user_message("x"), sub)));
  // Inside a JSON string the quotes carry backslashes, so text that quotes the type field does not
  // have the same bytes as the real field and must not match.
  EXPECT_FALSE(is_user_message_line(line("x", assistant_text(R"(\"type\":\"user_message\")"))));
}

TEST_F(LogReading, ALongLastTurnReadsAFurtherDoubledWindow) {
  std::string filler(1000, 'f');
  std::vector<std::string> lines = {line("old", user_message("old")),
                                    line("start", user_message("start"))};
  // Each filler line holds over 1000 bytes, so 300 of them put the start of the turn more than
  // 300,000 bytes before the end of the log.
  for (int i = 0; i < 300; ++i)
    lines.push_back(line("f" + std::to_string(i), assistant_text(filler)));
  std::string tail = log_of_lines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  ASSERT_GT(tail.size(), 300u * 1024 - 4096);
  std::vector<std::string> before_lines;
  // These older lines take up over three times the space of the last turn, so that reading on past
  // its start adds to the byte count.
  for (int i = 0; i < 1000; ++i)
    before_lines.push_back(line("p" + std::to_string(i), assistant_text(filler)));
  before_lines.push_back(lines[0]);
  write_log("s1", log_of_lines(before_lines) + tail);

  // The counter covers the whole process, so only the difference around the call matters, and no
  // other large read may be placed between the two samples.
  uint64_t read_before = testing::bytes_read_by_process();
  auto page = turns(std::nullopt, 1);
  uint64_t read = testing::bytes_read_by_process() - read_before;
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 301u);
  EXPECT_EQ(page->events.front().id, "start");
  EXPECT_GT(read, kTurnsWindow);
  // One window plus a second of twice the size makes 3 windows; the 16384 bytes on top leave room
  // for small reads besides the log.
  EXPECT_LE(read, 3 * kTurnsWindow + 16384);  // two windows, nothing before them
}

TEST_F(LogReading, EventsSinceTheNewestKnownEvent) {
  write_log("s1", log_of_lines({line("a", assistant_text("1")), line("b", assistant_text("2")),
                                line("c", assistant_text("3")), line("d", assistant_text("4"))}));
  // The answer has two layers: value() throws if the read failed, and the optional left over says
  // whether a known event was found.
  auto since = [&](Ids ids) { return run(read_events_since("s1", std::move(ids))).value(); };
  EXPECT_EQ(since({"d"}), std::vector<records::AgentEvent>{});  // empty, not none
  EXPECT_EQ(since({"zz"}), std::nullopt);
  EXPECT_EQ(since({}), std::nullopt);
  // Newest goes by place in the log, not by the order of the ids given. Starting after a would
  // return b as well.
  ASSERT_TRUE(since({"b", "a"}));
  EXPECT_EQ(ids_of(*since({"b", "a"})), (Ids{"c", "d"}));
  EXPECT_EQ(run(read_events_since("none", {"a"})).value(), std::nullopt);
}

TEST_F(LogReading, CallEventsMatchTheCompactCallIdOnly) {
  auto started = [](std::string call) {
    return R"({"type":"tool_call_started","callId":")" + call +
           R"(","name":"Bash","toolType":"shell","input":{},"rawInput":null,"title":null})";
  };
  auto completed = [](std::string call) {
    return R"({"type":"tool_call_completed","callId":")" + call +
           R"(","result":{"text":"ok","structured":null,"exitCode":0,"durationMs":1}})";
  };
  // The needle is the unescaped "callId":"c1". The quote line has it only with backslashes, so it
  // does not match; the broken line does contain it but is no event, and is dropped without a
  // note.
  write_log("s1", log_of_lines({
                      line("s-1", started("c1")),
                      line("s-2", started("c2")),
                      line("quote", assistant_text(R"(see \"callId\":\"c1\")")),
                      "{\"callId\":\"c1\", not an event",
                      line("e-2", completed("c2")),
                      line("e-1", completed("c1")),
                  }));
  auto [events, note] = noted(read_call_events("s1", {"c1"}));
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (Ids{"s-1", "e-1"}));
  EXPECT_EQ(note, "");
  // Events come back in log order, whatever the order of the ids: c2 is asked for first, yet s-1
  // leads.
  EXPECT_EQ(ids_of(run(read_call_events("s1", {"c2", "c1"})).value()),
            (Ids{"s-1", "s-2", "e-2", "e-1"}));
  EXPECT_TRUE(run(read_call_events("s1", {})).value().empty());
}

TEST_F(LogReading, ASessionWithoutALogReadsAsEmpty) {
  EXPECT_EQ(run(read_session_events("new")).value(), std::vector<records::AgentEvent>{});
  EXPECT_EQ(turns(std::nullopt, 3, "new").value(), EventPage{});
  // None rather than an empty list: without a log the event x cannot be known, while an empty list
  // would mean that nothing followed it.
  EXPECT_EQ(run(read_events_since("new", {"x"})).value(), std::nullopt);
  EXPECT_TRUE(run(read_call_events("new", {"c"})).value().empty());
}

// A log that cannot be read fails the whole reads, with no call ids asked
// for too: the failure is not an empty answer.
TEST_F(LogReading, ALogThatCannotBeReadFailsTheWholeReads) {
  // A folder at the log's path exists but cannot be read as a file, which sets this case apart
  // from a missing log, which reads as empty.
  std::filesystem::create_directories(log_of("dir"));
  for (const Ids& calls : {Ids{}, Ids{"c1"}}) {
    SCOPED_TRACE(calls.size());
    auto events = run(read_call_events("dir", calls));
    ASSERT_FALSE(events);
    // Only the start of the message is compared; the cause given by the system may follow it.
    EXPECT_TRUE(events.error().starts_with("could not open session file")) << events.error();
  }
  auto all = run(read_session_events("dir"));
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().starts_with("could not open session file")) << all.error();
  // Asked with no ids, the events since read the whole log all the same.
  for (const Ids& known : {Ids{}, Ids{"x"}}) {
    SCOPED_TRACE(known.size());
    EXPECT_FALSE(run(read_events_since("dir", known)));
  }
}

TEST(EventPageForm, WritesEventsAndOlderBeforeNullWhenNone) {
  // The key is written as null, not left out, when there is no older page.
  EXPECT_EQ(json::to_string(EventPage{}), R"({"events":[],"olderBefore":null})");
  EXPECT_EQ(json::to_string(EventPage{{}, 42}), R"({"events":[],"olderBefore":42})");
}

}  // namespace
}  // namespace nolm::store
