// The model's timer: which of the actions handed to the host still run
// once they are due.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devaze/fake_ui.h"
#include "main/timer.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;

TEST(DevazeTimer, OnlyTheNewestStartActs) {
  // Each step works on one timer; every started action is handed to the
  // host, and the test then runs them all as if due.
  enum Step { Start, Stop, TakeTurn, StartTurn };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string ran;  // the starts whose action ran, by number (1 the first)
    size_t handed = 0;
  };
  const Case cases[] = {
      {"one start runs", {Start}, "1", 1},
      {"a second start replaces the first", {Start, Start}, "2", 2},
      {"a stop drops the pending start", {Start, Stop}, "", 1},
      {"a start after a stop runs", {Stop, Start}, "1", 1},
      {"a turn taken and started runs", {TakeTurn, StartTurn}, "1", 1},
      {"a start between the turn and its start wins", {TakeTurn, Start, StartTurn}, "1", 2},
      {"a stop between the turn and its start drops it", {TakeTurn, Stop, StartTurn}, "", 1},
      {"a turn taken drops the start before it", {Start, TakeTurn}, "", 1},
  };
  for (const auto& c : cases) {
    FakeUi ui;
    Timer timer;
    std::optional<Timer::Turn> turn;
    std::string ran;
    int starts = 0;
    for (Step step : c.steps) {
      auto action = [&ran, n = starts + 1] { ran += std::to_string(n); };
      switch (step) {
        case Start:
          timer.start(ui.host(), 10ms, action);
          ++starts;
          break;
        case Stop:
          timer.stop();
          break;
        case TakeTurn:
          turn = timer.stop();
          break;
        case StartTurn:
          timer.start(*turn, ui.host(), 10ms, action);
          ++starts;
          break;
      }
    }
    EXPECT_EQ(ui.timers.size(), c.handed) << c.what;
    ui.run_timers();
    EXPECT_EQ(ran, c.ran) << c.what;
  }
}

TEST(DevazeTimer, ActsAtItsDelayNeverOnceGoneAndNotWithoutHostTimers) {
  FakeUi ui;
  int ran = 0;
  {
    Timer gone;
    gone.start(ui.host(), 7ms, [&] { ++ran; });
  }
  Timer kept;
  kept.start(ui.host(), 9ms, [&] { ++ran; });
  ASSERT_EQ(ui.timers.size(), 2u);
  EXPECT_EQ(ui.timers[0].first, 7ms);
  EXPECT_EQ(ui.timers[1].first, 9ms);
  ui.run_timers();
  EXPECT_EQ(ran, 1);

  Host no_timers = ui.host();
  no_timers.after = nullptr;
  kept.start(no_timers, 9ms, [&] { ++ran; });
  EXPECT_TRUE(ui.timers.empty());
}

}  // namespace
}  // namespace nolm::devaze
