// Attachments of a session read back from its log a page of turns at a time.

#include "store/session_attachments.h"

#include <gtest/gtest.h>

#include "store/log_support.h"

namespace nolm::store {
namespace {

using testing::assistant_text;
using testing::ids_of;
using testing::line;
using testing::Line;
using testing::log_of_lines;
using testing::LogTest;
using testing::user_message;

using Ids = std::vector<std::string>;

// Writes session logs from hand-built JSON lines and reads their media back in pages. The tests go
// from the inside out: counting media in one line, finding the turn where a page must start, then
// reading pages from a log on disk, and last the filter that picks which events a page keeps. A
// page's older_before is a byte offset into the log, and passing it as the next call's before
// continues with older turns.
std::string images(int n) {
  std::string out = R"(,"images":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"path":"/tmp/p)" + std::to_string(i) + R"(.png","url":null,"mimeType":null})";
  }
  return out + "]";
}

// The images part brings its own leading comma, so it has to follow another field. The text is
// pasted in unescaped.
std::string with_images(std::string text, int n) {
  return R"({"type":"user_message","text":")" + text + "\"" + images(n) + "}";
}

std::string started(std::string call, std::string command) {
  return R"({"type":"tool_call_started","callId":")" + call +
         R"(","name":"Bash","toolType":"shell","input":{"command":")" + command +
         R"("},"rawInput":null,"title":null})";
}

// With n = 0 the images key is left out altogether, unlike in a user message, where it becomes an
// empty list.
std::string completed(std::string call, std::string text, int n = 0) {
  return R"({"type":"tool_call_completed","callId":")" + call + R"(","result":{"text":")" + text +
         R"(","structured":null,"exitCode":0,"durationMs":1)" + (n ? images(n) : "") + "}}";
}

class Attachments : public LogTest {
 protected:
  // The before argument is a byte offset, and only lines in front of it are read; UINT64_MAX
  // starts from the end of the log. The limit counts media, not events or turns.
  Result<EventPage> page(uint64_t before, uint32_t limit) {
    return run(read_attachment_events("s1", before, limit));
  }
};

TEST(MediaCount, CountsImagesAndNamedRecordings) {
  // A recording counts only when its path has a recordings folder in it, and it adds to the images
  // of the same line: one picture and one .mp4 give 2. A tool call's start counts nothing even
  // when its command names such a path, and a broken line counts 0 instead of failing.
  const std::pair<std::string, uint64_t> cases[] = {
      {line("u", with_images("look", 2)), 2},
      {line("u", with_images("none", 0)), 0},
      {line("a", assistant_text("saved /home/u/recordings/a.mp4 and /x/recordings/b.mp4")), 2},
      {line("a", assistant_text("saved a.mp4 and b.mp4")), 0},  // no recordings folder
      {line("c", completed("c", "/recordings/r.mp4", 1)), 2},
      {line("t", started("c", "/recordings/r.mp4")), 0},  // a start carries no media
      {R"({"images":[{"broken)", 0},
  };
  for (const auto& [l, n] : cases) EXPECT_EQ(media_count(l), n) << l;
}

// The finder counts each window it is given from nothing, whatever it was
// given before.
TEST(FindMediaTurnStart, CountsEachWindowAfresh) {
  const std::string first = line("u1", with_images("one", 1)) + "\n";
  const std::string second = line("u2", with_images("two", 2)) + "\n";
  const std::string bytes = first + second;
  struct Case {
    std::string_view bytes;
    bool at_start;
    uint64_t n;
    std::optional<size_t> cut;
  };
  // The first line holds one image and the second two. Asking for 1 or 2 is met by the second line
  // alone, so the cut is where it begins; asking for 3 needs both, so the cut is 0. If the window
  // may start in the middle of a line, offset 0 is no certain turn start and there is no answer.
  const Case cases[] = {
      {bytes, true, 1, first.size()},
      {bytes, true, 2, first.size()},
      {bytes, true, 3, 0},
      {bytes, true, 4, std::nullopt},
      {bytes, false, 3, std::nullopt},  // the first line may begin before the bytes
      {second, false, 2, std::nullopt},
      {second, true, 2, 0},
  };
  // The same calls run twice in one process, so a count carried over from an earlier window would
  // change the second round.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(find_media_turn_start(c.bytes, c.at_start, c.n), c.cut)
          << "n " << c.n << " at_start " << c.at_start << " round " << round;
    }
  }
}

TEST_F(Attachments, PagesAreWholeTurnsHoldingTheAskedMedia) {
  std::vector<std::string> lines = {
      line("u1", user_message("first")), line("u2", with_images("one", 1)),
      line("a2", assistant_text("ok")),  line("u3", user_message("plain")),
      line("u4", with_images("two", 2)), line("a4", assistant_text("seen")),
  };
  std::string log = log_of_lines(lines);
  write_log("s1", log);
  // One is asked for, yet the newest turn with media holds two, and turns are never split, so u4
  // comes with both. The reply a4 lies in the same turn but has no media, so it is not returned.
  auto last = page(UINT64_MAX, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(ids_of(last->events), (Ids{"u4"}));
  EXPECT_EQ(last->older_before, log.find(lines[4]));

  // The two images of u4 are not enough for 3, so the page goes back to u2. The plain turn u3 lies
  // inside that range and is left out of the events.
  auto three = page(UINT64_MAX, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(ids_of(three->events), (Ids{"u2", "u4"}));
  EXPECT_EQ(three->older_before, log.find(lines[1]));

  // Starting from the last page's offset leaves u4 out, so no event appears on two pages.
  auto older = page(*last->older_before, 1);
  ASSERT_TRUE(older);
  EXPECT_EQ(ids_of(older->events), (Ids{"u2"}));
  EXPECT_EQ(older->older_before, log.find(lines[1]));
  auto none = page(*older->older_before, 1);  // no media before: the rest of the log
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->older_before, std::nullopt);

  // Nothing lies before offset 0, and a session without a log is an empty page, not an error;
  // value() would throw if either call had failed.
  EXPECT_EQ(page(0, 1).value(), EventPage{});
  EXPECT_EQ(run(read_attachment_events("missing", UINT64_MAX, 1)).value(), EventPage{});
}

TEST_F(Attachments, ToolCallsShowWhenTheyReturnPicturesOrAreNolmsOwn) {
  // The start of "pic" carries no picture itself and is kept because the completion with the same
  // call id returns one. The "own" call is kept for its nolm command, but its completion, which
  // has only text, is dropped. The torn last line mentions images but cannot be parsed, and it
  // must not spoil the page.
  write_log("s1", log_of_lines({
                      line("u", user_message("go")),
                      line("pic-s", started("pic", "screenshot")),
                      line("txt-s", started("txt", "ls")),
                      line("own-s", started("own", "nolm send s2 hi")),
                      line("txt-e", completed("txt", "a b")),
                      line("pic-e", completed("pic", "shot", 1)),
                      line("own-e", completed("own", "sent")),
                      "{\"images\":[{\"torn",
                  }));
  auto all = page(UINT64_MAX, 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(all->events), (Ids{"pic-s", "own-s", "pic-e"}));
}

}  // namespace
}  // namespace nolm::store

namespace nolm::store {
namespace {

TEST(KeepAttachmentEvents, MarkedEventsAndTheStartsOfCallsWithPictures) {
  auto event = [](std::string id, records::AgentEventPayload payload) {
    records::AgentEvent e;
    e.id = std::move(id);
    e.payload = std::move(payload);
    return e;
  };
  auto started = [](const char* call) {
    records::ToolCallStarted start;
    start.call_id = call;
    start.name = "Bash";
    return start;
  };
  records::ToolCallCompleted completed;
  completed.call_id = "c1";
  // The flag marks an event to keep whatever its type. An unmarked event stays only if it is a
  // tool call's start and its call id is in the given set, compared with case.
  std::vector<MarkedEvent> events{
      {false, event("start-c1", started("c1"))},      // a call with pictures: kept
      {false, event("done-c1", completed)},           // unmarked, not a start: dropped
      {false, event("start-C1", started("C1"))},      // another case: dropped
      {true, event("kept", records::UserMessage{})},  // marked, whatever its type
      {false, event("start-c2", started("c2"))},      // no pictures: dropped
      {true, event("kept-start", started("c9"))}};
  auto ids = [](const std::vector<records::AgentEvent>& kept) {
    std::vector<std::string> out;
    for (const auto& e : kept) out.push_back(e.id);
    return out;
  };
  // The completion of c1 is dropped even though its call id is in the set, because the set only
  // rescues starts. Kept events stay in their log order.
  EXPECT_EQ(ids(keep_attachment_events(events, {"c1"})),
            (std::vector<std::string>{"start-c1", "kept", "kept-start"}));
  EXPECT_EQ(ids(keep_attachment_events(events, {})),
            (std::vector<std::string>{"kept", "kept-start"}));
}

}  // namespace
}  // namespace nolm::store
