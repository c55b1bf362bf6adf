// The engine's hand-over: every call noted, and safe while the process exits.

#include "push/push_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "records/message_events.h"
#include "records/turn_events.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::push {
namespace {

// The pushes read "push.json" of a data directory of the test's own.
class PushAgentEvent : public ::testing::Test {
 protected:
  PushAgentEvent() {
    keep_pushes_for_tests();
    store::forget_data_dir_for_tests();
  }
  ~PushAgentEvent() override { store::forget_data_dir_for_tests(); }
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
};

// A death test's child runs the test again from its start and ends in the
// death statement, past every destructor: it takes the parent's folder,
// handed down in the environment, rather than making one it would leave.
class PushAgentEventDeathTest : public ::testing::Test {
 protected:
  PushAgentEventDeathTest() {
    keep_pushes_for_tests();
    store::forget_data_dir_for_tests();
    std::string path;
    if (const char* given = std::getenv("NOLM_TEST_PUSH_HOME")) {
      path = given;
    } else {
      home_.emplace();
      path = home_->path().string();
      handed_.emplace("NOLM_TEST_PUSH_HOME", path.c_str());
    }
    env_.emplace("NOLM_HOME", path.c_str());
  }
  ~PushAgentEventDeathTest() override { store::forget_data_dir_for_tests(); }
  std::optional<nolm::testing::TempDir> home_;
  std::optional<nolm::testing::ScopedEnv> handed_;
  std::optional<nolm::testing::ScopedEnv> env_;
};

TEST_F(PushAgentEvent, NotesEachHandOverInOrderAndOnlyTheNewest) {
  const auto before = pushed_events_for_tests().size();
  // A stopped turn: noted, but nothing is sent that could outlive the test.
  push_agent_event("s1", records::TurnCompleted{.stop_reason = "aborted"}, "done");
  push_agent_event("s2", records::AssistantText{}, std::nullopt);
  auto pushed = pushed_events_for_tests();
  ASSERT_EQ(pushed.size(), before + 2);
  EXPECT_EQ(pushed[before].session_id, "s1");
  EXPECT_EQ(pushed[before].payload_type, "turn_completed");
  EXPECT_EQ(pushed[before].final_text, "done");
  EXPECT_EQ(pushed[before + 1].payload_type, "assistant_text");

  for (int i = 0; i < 10000; ++i) {
    push_agent_event("s" + std::to_string(i), records::AssistantText{}, std::nullopt);
  }
  pushed = pushed_events_for_tests();
  EXPECT_LT(pushed.size(), 10000u);
  EXPECT_GE(pushed.size(), 1000u);
  EXPECT_EQ(pushed.back().session_id, "s9999");
}

// Turns still ending on the runtime's threads hand events over while the
// process exits; the notes must outlive the exit handlers. (The programs end
// with _exit, so deliveries never run into freed statics.) A hand-over into
// freed state does not always crash, so the exit is tried several times.
TEST_F(PushAgentEventDeathTest, APushDuringExitIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EXIT(
        {
          std::atomic<bool> started = false;
          std::thread([&started] {
            for (int i = 0;; ++i) {
              push_agent_event("s" + std::to_string(i % 50), records::AssistantText{},
                               std::nullopt);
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
}  // namespace nolm::push
