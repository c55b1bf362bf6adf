// The two tables of client reports: freshness on the injected clock, the
// log lines each change writes, and who counts as showing a chat.

#include "analytics/viewing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace nolm::analytics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The reports live in tables that outlast a test, so the destructor forgets every connection id
// used here. A test that reports for a new id must add it to that list, or its entries reach the
// next test.
class Viewing : public ::testing::Test {
 protected:
  Viewing() {
    // The clock captures this, so it has to be taken out again before the fixture is gone.
    set_view_clock_for_tests([this] { return start_ + offset_.load(); });
  }
  ~Viewing() override {
    for (std::uint64_t c : {1, 2, 7, 9}) forget_connection(c);
    set_view_clock_for_tests(nullptr);
  }
  // Counts from start_, not from the last call, so at(0s) turns the clock back.
  void at(Clock::duration offset) { offset_ = offset; }
  template <class F>
  std::string logged(F f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  const Clock::time_point start_ = Clock::now();
  std::atomic<Clock::duration> offset_{};
};

TEST_F(Viewing, APresenceReportCountsForSixtySeconds) {
  EXPECT_FALSE(client_present_recently());
  record_presence(1, true);
  // The limit itself is already too old: 59.9 s after the report still counts, 60 s does not.
  struct Case {
    Clock::duration at;
    bool present;
  } first[] = {{0s, true}, {59900ms, true}, {60s, false}};
  for (const auto& c : first) {
    at(c.at);
    EXPECT_EQ(client_present_recently(), c.present) << c.at.count();
  }
  at(0s);
  record_presence(1, true);
  // A repeated report renews the time even though nothing changed: the one at 30 s lasts until 90
  // s, so 89 s counts and 90 s does not.
  at(30s);
  record_presence(1, true);
  at(89s);
  EXPECT_TRUE(client_present_recently());
  at(90s);
  EXPECT_FALSE(client_present_recently());
}

// Only a change writes a line, so the repeated arrival and the second leaving are silent.
TEST_F(Viewing, PresenceLines) {
  EXPECT_EQ(logged([] {
              record_presence(7, true);
              record_presence(7, true);
            }),
            "[push] connection 7 is at its computer\n");
  EXPECT_EQ(logged([] { record_presence(7, false); }), "[push] connection 7 left its computer\n");
  EXPECT_EQ(logged([] { record_presence(7, false); }), "");
  EXPECT_FALSE(client_present_recently());
}

TEST_F(Viewing, ShownChatLines) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("chat-number-" + std::to_string(i));
  EXPECT_EQ(logged([] { record_shown_chats(1, {}); }), "") << "a first empty list";
  EXPECT_NE(logged([&] { record_shown_chats(1, twenty); }), "");
  // Only the first 16 ids of a report are kept: index 15 is known, index 16 is not.
  EXPECT_TRUE(chat_shown_elsewhere("chat-number-15", false, 0));
  EXPECT_FALSE(chat_shown_elsewhere("chat-number-16", false, 0));
  std::vector<std::string> sixteen(twenty.begin(), twenty.begin() + 16);
  // The list is compared after the cut to 16, so sending just those 16 is no change. Order is part
  // of the comparison, as the swap below shows.
  EXPECT_EQ(logged([&] { record_shown_chats(1, sixteen); }), "") << "the same 16 in order";
  std::swap(sixteen[0], sixteen[1]);
  EXPECT_NE(logged([&] { record_shown_chats(1, sixteen); }), "") << "two swapped";
  EXPECT_EQ(logged([] { record_shown_chats(1, {}); }), "[push] connection 1 shows nothing\n");
  EXPECT_FALSE(chat_shown_elsewhere("chat-number-1", false, 0));
  EXPECT_EQ(logged([] {
              record_shown_chats(2, {"0123456789ab", "xy"});
            }),
            "[push] connection 2 shows 01234567, xy\n");
  // The cut comes before the escaping: the newline is one of the eight characters kept, with "a"
  // and "forged", and only then becomes a backslash and an "n".
  EXPECT_EQ(logged([] { record_shown_chats(2, {"a\nforged line"}); }),
            "[push] connection 2 shows a\\nforged\n")
      << "an id from outside cannot end a line";
}

TEST_F(Viewing, ClosingLogsShownChatsFirst) {
  record_presence(9, true);
  record_shown_chats(9, {"s"});
  EXPECT_EQ(logged([] { forget_connection(9); }),
            "[push] connection 9 closed, showing a chat\n"
            "[push] connection 9 closed, at its computer\n");
  // The first call removed both entries, so closing again has nothing to log.
  EXPECT_EQ(logged([] { forget_connection(9); }), "");
  EXPECT_FALSE(client_present_recently());
}

TEST_F(Viewing, OwnReportsCountOnlyWhenAsked) {
  record_shown_chats(7, {"s"});
  // With true, the reports of the connection named last are left out, and 7 is the only one
  // showing "s". Once 9 shows it too, the answer is true either way.
  EXPECT_FALSE(chat_shown_elsewhere("s", true, 7));
  EXPECT_TRUE(chat_shown_elsewhere("s", false, 7));
  record_shown_chats(9, {"s"});
  EXPECT_TRUE(chat_shown_elsewhere("s", true, 7));
  EXPECT_TRUE(chat_shown_elsewhere("s", false, 7));
  EXPECT_FALSE(chat_shown_elsewhere("S", false, 7)) << "ids compare exactly";
  // Shown chats go stale at the same 60 s as presence.
  at(60s);
  EXPECT_FALSE(chat_shown_elsewhere("s", false, 7));
}

TEST(ShortIds, FirstEightCharactersEach) {
  EXPECT_EQ(short_ids({}), "nothing");
  EXPECT_EQ(short_ids({"0123456789ab", "xy"}), "01234567, xy");
  // Characters are counted, not bytes: each of these takes two bytes in UTF-8, so a cut at eight
  // bytes would leave four of them instead of eight.
  EXPECT_EQ(short_ids({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

}  // namespace
}  // namespace nolm::analytics
