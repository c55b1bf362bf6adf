#include "runtime/shared_deadline_timer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wait that notes when it came due, and how often.
class Noted final : public TimedWait {
 public:
  std::optional<Clock::time_point> due_at() const {
    std::lock_guard guard(lock_);
    return due_at_;
  }
  int times() const {
    std::lock_guard guard(lock_);
    return times_;
  }

 private:
  void deadline_passed() override {
    std::lock_guard guard(lock_);
    due_at_ = Clock::now();
    ++times_;
  }
  mutable std::mutex lock_;
  std::optional<Clock::time_point> due_at_;
  int times_ = 0;
};

// More deadlines than the timer keeps queues, armed out of order, some
// disarmed before they come due: each of the others comes due once, never
// before its deadline. Far waits armed first move the timer only earlier;
// armed latest first, one in each queue, they make every short wait go into
// a queue in front of a far one, where it must still come due on time.
TEST(SharedDeadlineTimer, EachWaitComesDueOnceAtItsOwnDeadline) {
  for (int far_count : {1, 4}) {
    SCOPED_TRACE(std::to_string(far_count) + " far waits");
    asio::io_context context(1);
    auto guard = asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    const auto offsets = {35ms, 5ms, 60ms, 20ms, 45ms, 10ms, 70ms, 25ms, 15ms, 55ms, 30ms, 40ms};
    const std::vector<bool> disarmed = {false, false, true,  false, false, true,
                                        false, false, false, true,  false, false};
    std::vector<Noted> far(far_count);
    std::vector<Noted> waits(offsets.size());
    std::vector<Clock::time_point> deadlines;
    const auto start = Clock::now();
    for (int f = 0; f < far_count; ++f)
      far[f].arm(start + (far_count - f) * 1h, context.get_executor());
    size_t i = 0;
    for (auto offset : offsets) {
      deadlines.push_back(start + offset);
      waits[i++].arm(deadlines.back(), context.get_executor());
    }
    for (i = 0; i < waits.size(); ++i) {
      if (disarmed[i]) waits[i].disarm();
    }
    EXPECT_TRUE(nolm::testing::eventually([&] {
      for (size_t j = 0; j < waits.size(); ++j) {
        if (!disarmed[j] && waits[j].times() == 0) return false;
      }
      return true;
    }));
    for (i = 0; i < waits.size(); ++i) {
      SCOPED_TRACE(i);
      if (disarmed[i]) {
        EXPECT_EQ(waits[i].times(), 0);
        continue;
      }
      EXPECT_EQ(waits[i].times(), 1);
      auto due = waits[i].due_at();
      ASSERT_TRUE(due);
      EXPECT_GE(*due, deadlines[i]);
      // A wait that came due has left the timer: disarming it does nothing.
      waits[i].disarm();
    }
    for (auto& wait : far) {
      EXPECT_EQ(wait.times(), 0);
      wait.disarm();
    }
    guard.reset();
    context.stop();
    loop.join();
  }
}

}  // namespace
}  // namespace nolm::runtime
