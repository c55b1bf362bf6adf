// The stall watcher's wake-up: which events raise it, and that raising it
// while nobody waits leaves exactly one wake-up.
#include "stalls/stall_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace nolm::stalls {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json agent(const json& inner) { return {{"sessionId", "s"}, {"payload", inner}}; }

TEST(StallSignal, WakesForTheEventsThatCanChangeAStall) {
  struct Case {
    const char* event;
    json payload;
    bool wakes;
  } cases[] = {
      {"session_changed", nullptr, true},
      {"session_created", json::object(), true},
      {"session_serving", json::object(), true},
      {"session_status", {{"status", "idle"}}, true},
      {"agent_event", agent({{"type", "questions_asked"}}), true},
      {"agent_event", agent({{"type", "permission_requested"}}), true},
      {"agent_event", agent({{"type", "permission_decided"}}), true},
      {"agent_event", agent({{"type", "background_tasks_changed"}}), true},
      {"agent_event", agent({{"type", "turn_completed"}}), false},
      {"agent_event", agent({{"type", 3}}), false},
      {"agent_event", agent(json::object()), false},
      {"agent_event", agent("questions_asked"), false},
      {"agent_event", {{"type", "questions_asked"}}, false},
      {"agent_event", nullptr, false},
      {"queue_changed", {{"queued", json::array()}}, false},
      {"Session_status", json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wakes_stall_watcher(c.event, c.payload), c.wakes) << c.event << " " << c.payload;
  }
}

TEST(StallSignal, GivenOftenWhileNobodyWaitsLeavesOneWakeUp) {
  runtime::Runtime runtime({.threads = 1});
  // Whatever an earlier case left pending is taken first.
  runtime.block_on(wait_stall_wake(10ms));
  for (int i = 0; i < 5; ++i) stall_wake();
  EXPECT_TRUE(runtime.block_on(wait_stall_wake(1s)));
  EXPECT_FALSE(runtime.block_on(wait_stall_wake(30ms))) << "one wake-up, however often given";
  // Given while the scanner waits: it wakes then, not at the end of its wait.
  std::thread later([] {
    std::this_thread::sleep_for(50ms);
    stall_wake();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.block_on(wait_stall_wake(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();
}

// A wake-up pending when the wait has no time left: either may win, and a
// wake-up that loses is still there for the next wait.
TEST(StallSignal, WhenBothAreReadyEitherWinsAndTheWakeUpIsKept) {
  runtime::Runtime runtime({.threads = 1});
  runtime.block_on(wait_stall_wake(10ms));
  bool woke = false, timed = false;
  for (int round = 0; round < 200 && !(woke && timed); ++round) {
    stall_wake();
    if (runtime.block_on(wait_stall_wake(0ms))) {
      woke = true;
      continue;
    }
    timed = true;
    EXPECT_TRUE(runtime.block_on(wait_stall_wake(10s))) << "the wake-up that lost is kept";
  }
  EXPECT_TRUE(woke);
  EXPECT_TRUE(timed);
  EXPECT_FALSE(runtime.block_on(wait_stall_wake(10ms)));
}

// The feed's events wake the waiters of its own notification; the stall
// scan keeps its pace and wakes only for other machines' facts.
TEST(StallSignal, TheFeedsEventsDoNotWakeTheStallScan) {
  runtime::Runtime runtime({.threads = 1});
  runtime.block_on(wait_stall_wake(10ms));
  for (int i = 0; i < 5; ++i) signal_feed_change("session_status", {{"status", "idle"}});
  EXPECT_FALSE(runtime.block_on(wait_stall_wake(30ms)));
  // A notification keeps nothing for a later waiter: raised until one wakes.
  std::atomic<bool> woken = false;
  std::thread raiser([&] {
    while (!woken) {
      signal_feed_change("session_created", nullptr);
      std::this_thread::sleep_for(10ms);
    }
  });
  runtime.block_on(feed_changed().notified());
  woken = true;
  raiser.join();
}

// The watcher with nothing to watch waits with no limit: only a raise ends it.
TEST(StallSignal, AWaitWithoutLimitEndsAtARaise) {
  runtime::Runtime runtime({.threads = 1});
  runtime.block_on(wait_stall_wake(0ms));
  std::thread later([] {
    std::this_thread::sleep_for(50ms);
    stall_wake();
  });
  EXPECT_TRUE(runtime.block_on(wait_stall_wake(std::chrono::milliseconds::max())));
  later.join();
}

// The wait sleeps on a timer that a raise cancels from another thread: a
// raise that lands while the wait is being set up is never lost.
TEST(StallSignal, ARaiseFromAnotherThreadAsTheWaitBeginsIsNeverLost) {
  runtime::Runtime runtime({.threads = 2});
  runtime.block_on(wait_stall_wake(0ms));
  for (int i = 0; i < 200; ++i) {
    std::thread raiser([] { stall_wake(); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runtime.block_on(wait_stall_wake(30s))) << "round " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "round " << i;
    raiser.join();
    runtime.block_on(wait_stall_wake(0ms));
  }
}

}  // namespace
}  // namespace nolm::stalls
