// A session as clients see it: entry and events, whole, by turns, thin or lite.

#include "store/session_views.h"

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

// Belongs to the completed() event with the same call id. The id is put into the JSON as it is,
// without escaping.
std::string started(std::string call) {
  return R"({"type":"tool_call_started","callId":")" + call +
         R"(","name":"Bash","toolType":"shell","input":{"command":"ls"},"rawInput":null,"title":null})";
}
// The text also goes in unescaped, so it must hold no quotes, backslashes or line breaks.
std::string completed(std::string call, std::string text) {
  return R"({"type":"tool_call_completed","callId":")" + call + R"(","result":{"text":")" + text +
         R"(","structured":null,"exitCode":0,"durationMs":1}})";
}

// Each test starts with one indexed session of two turns: u1, t1, d1 and then u2, a2. The result
// in d1 has 300 characters, more than the 256 that the lite form keeps, so shortening can be seen.
class SessionViews : public LogTest {
 protected:
  void SetUp() override {
    fs::create_directories(sessions());
    nolm::testing::write_file(
        sessions() / "index.json",
        R"([{"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/w","title":"T","created":"c","modified":"m","archived":false,"pinned":false}])");
    lines_ = {line("u1", user_message("one")), line("t1", started("c1")),
              line("d1", completed("c1", std::string(300, 'o'))), line("u2", user_message("two")),
              line("a2", assistant_text("done"))};
    // The log text is kept so that tests can find the byte position of a line in it, as
    // log_.find(lines_[3]) does for u2.
    log_ = log_of_lines(lines_);
    write_log("s1", log_);
  }
  // An error fails the test and then reads as nullopt, the same value as a session that isn't in
  // the index.
  std::optional<records::SessionDetail> view(std::optional<uint32_t> turns, bool lite, bool bot,
                                             std::string id = "s1") {
    auto v = run(load_session_view(std::move(id), turns, lite, bot));
    EXPECT_TRUE(v) << v.error();
    return v.value_or(std::nullopt);
  }
  std::vector<std::string> lines_;
  std::string log_;
};

TEST_F(SessionViews, WholeLogWithoutTurnsOrForms) {
  auto v = view(std::nullopt, false, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->item.session_id, "s1");
  EXPECT_EQ(ids_of(v->events), (Ids{"u1", "t1", "d1", "u2", "a2"}));
  EXPECT_EQ(v->older_before, std::nullopt);
  EXPECT_FALSE(v->lite);
  EXPECT_EQ(view(std::nullopt, false, false, "s9"), std::nullopt);  // not in the index
}

TEST_F(SessionViews, BotWinsOverLite) {
  auto v = view(std::nullopt, true, true);
  ASSERT_TRUE(v);
  EXPECT_EQ(ids_of(v->events), (Ids{"u1", "u2", "a2"}));  // the finished plain call is gone
  EXPECT_FALSE(v->lite);
}

TEST_F(SessionViews, LiteKeepsThePositionOfTheTurnsRead) {
  auto v = view(1, true, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(ids_of(v->events), (Ids{"u2", "a2"}));
  // The position is the byte where the line of u2 starts: all that lies before it is older and
  // wasn't returned.
  EXPECT_EQ(v->older_before, log_.find(lines_[3]));
  // Lite was asked for, but this turn has nothing to shorten, so the view isn't marked. The whole
  // log below has the 300 character result and is.
  EXPECT_FALSE(v->lite);

  auto all = view(std::nullopt, true, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->events.size(), 5u);
  EXPECT_EQ(std::get<records::ToolCallCompleted>(all->events[2].payload).result.text.size(), 256u);
  EXPECT_TRUE(all->lite);
  EXPECT_EQ(all->older_before, std::nullopt);
}

TEST_F(SessionViews, LiteThatCutsTheHistoryPointsBeforeTheKeptTurns) {
  // A newest turn too large for the budget on its own: only it is kept.
  std::vector<std::string> big = {line("u3", user_message("three"))};
  // A fixed start value gives the same scrambled text in each run. The loops add 400 messages of
  // 200 characters, 80,000 in all.
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int j = 0; j < 200; ++j) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text += "0123456789abcdef"[x & 15];
    }
    big.push_back(line("b" + std::to_string(i), assistant_text(text)));
  }
  std::string log = log_ + log_of_lines(big);
  write_log("s1", log);
  auto v = view(std::nullopt, true, false);
  ASSERT_TRUE(v);
  // The message u3 and its 400 replies, all of the newest turn; the two older turns are dropped
  // and can be reached from the position checked below.
  EXPECT_EQ(v->events.size(), 401u);
  EXPECT_EQ(v->events.front().id, "u3");
  EXPECT_TRUE(v->lite);
  EXPECT_EQ(v->older_before, log.find(big[0]));
}

TEST_F(SessionViews, PagesNeedNoIndexEntry) {
  write_log("loose", log_);
  uint64_t u2 = log_.find(lines_[3]);
  // The last two arguments are bot and then lite, the reverse of load_session_view. Here only lite
  // is set, so the finished call stays with its result cut to 256.
  auto page = run(load_session_page("loose", u2, 1, false, true));
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(page->events), (Ids{"u1", "t1", "d1"}));
  EXPECT_EQ(std::get<records::ToolCallCompleted>(page->events[2].payload).result.text.size(), 256u);
  // Both are set and bot wins again: the finished call is left out. No older position is given,
  // since u1 begins the log.
  auto bot = run(load_session_page("loose", u2, 1, true, true));
  ASSERT_TRUE(bot);
  EXPECT_EQ(ids_of(bot->events), (Ids{"u1"}));
  EXPECT_EQ(bot->older_before, std::nullopt);
}

}  // namespace
}  // namespace nolm::store
