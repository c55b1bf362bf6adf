#include "analytics/push_notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace nolm::analytics {
namespace {

TEST(PushAgentEvent, KeepsEachPushInOrder) {
  const auto before = pushed_events_for_tests().size();
  push_agent_event("s1", "result", "done");
  push_agent_event("s2", "error", std::nullopt);
  const auto pushed = pushed_events_for_tests();
  ASSERT_EQ(pushed.size(), before + 2);
  EXPECT_EQ(pushed[before].session_id, "s1");
  EXPECT_EQ(pushed[before].payload_type, "result");
  EXPECT_EQ(pushed[before + 1].session_id, "s2");
  EXPECT_EQ(pushed[before + 1].payload_type, "error");
}

// Every recorded event pushes: a long-running server keeps only the newest.
TEST(PushAgentEvent, KeepsOnlyTheNewestPushes) {
  for (int i = 0; i < 10000; ++i) push_agent_event("s" + std::to_string(i), "result", std::nullopt);
  const auto pushed = pushed_events_for_tests();
  EXPECT_LT(pushed.size(), 10000u);
  EXPECT_GE(pushed.size(), 1000u);
  EXPECT_EQ(pushed.back().session_id, "s9999");
  EXPECT_EQ(pushed.front().session_id, "s" + std::to_string(10000 - pushed.size()));
}

// Turns still ending on the runtime's threads push while the process exits;
// the captures must outlive the exit handlers. A push into freed captures
// does not always crash, so the exit is tried several times.
TEST(PushAgentEventDeathTest, APushDuringExitIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EXIT(
        {
          std::atomic<bool> started = false;
          std::thread([&started] {
            for (int i = 0;; ++i) {
              push_agent_event("s" + std::to_string(i % 50), "result", std::nullopt);
              started = true;
              if (i % 64 == 0) std::this_thread::yield();
            }
          }).detach();
          while (!started) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace nolm::analytics
