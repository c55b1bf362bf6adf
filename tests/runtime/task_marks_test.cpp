// Task marks follow a task through its waits, its sub-tasks and its blocking
// jobs, and never leak into other tasks running on the same threads.

#include "runtime/task_marks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/support.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;

// Wraps executors with a mark's on() and checks what get() answers wherever a coroutine on that
// executor runs code. Both marks are function-local statics, so callers on different threads ask
// the same object. look_around collects the answers into a Seen, which the first test compares for
// marked, unmarked and doubly marked runs. The second test checks the mark inside many interleaved
// tasks instead.
const TaskMark& first_mark() {
  static TaskMark mark;
  return mark;
}
const TaskMark& second_mark() {
  static TaskMark mark;
  return mark;
}

// Sleeps first, so the read happens after a resume and not in the caller's own run into the
// coroutine.
asio::awaitable<bool> nested_read() {
  co_await sleep_for(1ms);
  co_return first_mark().get();
}

// What the task saw at each place it runs code.
struct Seen {
  bool at_start = false;
  bool after_sleep = false;
  bool nested = false;
  bool sub_task = false;
  bool blocking_job = false;
  bool second = false;
};

asio::awaitable<Seen> look_around() {
  Seen seen;
  seen.at_start = first_mark().get();
  co_await sleep_for(2ms);
  seen.after_sleep = first_mark().get();
  seen.nested = co_await nested_read();
  auto executor = co_await asio::this_coro::executor;
  // -1 stands for no answer yet, 0 and 1 for the mark read. The atomic lives in this coroutine's
  // frame, so the loop below must wait for the detached sub-task to store before the frame may
  // end.
  std::atomic<int> sub{-1};
  asio::co_spawn(
      executor,
      [](std::atomic<int>& out) -> asio::awaitable<void> {
        // The reference comes in as a parameter because the lambda object is gone once the
        // co_spawn statement ends, while parameters live in the coroutine's frame.
        co_await sleep_for(1ms);
        out = first_mark().get() ? 1 : 0;
      }(sub),
      asio::detached);
  while (sub.load() < 0) co_await sleep_for(1ms);
  seen.sub_task = sub.load() == 1;
  auto job = co_await spawn_blocking([] { return first_mark().get(); });
  // A job that failed counts as not having seen the mark.
  seen.blocking_job = job && *job;
  seen.second = second_mark().get();
  co_return seen;
}

TEST(TaskMarks, ReachEveryPlaceTheTaskRunsCodeAndNothingElse) {
  Runtime runtime({.threads = 4});
  auto marked = first_mark().on(runtime.executor(), true);
  Seen on = runtime.block_on(asio::co_spawn(marked, look_around(), asio::use_awaitable));
  EXPECT_TRUE(on.at_start);
  EXPECT_TRUE(on.after_sleep);
  EXPECT_TRUE(on.nested);
  EXPECT_TRUE(on.sub_task);
  EXPECT_TRUE(on.blocking_job);
  EXPECT_FALSE(on.second);

  Seen plain = runtime.block_on(look_around());
  EXPECT_FALSE(plain.at_start || plain.after_sleep || plain.nested || plain.sub_task ||
               plain.blocking_job);
  Seen off = runtime.block_on(asio::co_spawn(first_mark().on(runtime.executor(), false),
                                             look_around(), asio::use_awaitable));
  EXPECT_FALSE(off.at_start || off.after_sleep || off.nested || off.sub_task || off.blocking_job);

  // A second mark set inside a marked task keeps the first.
  Seen both = runtime.block_on(asio::co_spawn(
      marked,
      []() -> asio::awaitable<Seen> {
        // Wraps the executor the task already runs on, which carries the first mark; starting from
        // runtime.executor() would leave that mark out.
        auto inner = second_mark().on(co_await asio::this_coro::executor, true);
        co_return co_await asio::co_spawn(inner, look_around(), asio::use_awaitable);
      }(),
      asio::use_awaitable));
  EXPECT_TRUE(both.at_start && both.after_sleep && both.sub_task && both.blocking_job);
  EXPECT_TRUE(both.second);
  // The test's own thread runs no marked task, so it still reads false.
  EXPECT_FALSE(first_mark().get());
}

// Many marked and unmarked tasks interleave on few threads, each on a strand
// of its own as the server's calls run; every look must see the task's own.
TEST(TaskMarks, InterleavedTasksEachSeeTheirOwnMark) {
  Runtime runtime({.threads = 4});
  constexpr int kTasks = 200;
  std::atomic<int> wrong{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    bool value = i % 2 == 0;
    auto strand = asio::make_strand(runtime.executor());
    asio::co_spawn(
        first_mark().on(strand, value),
        [](bool expected, std::atomic<int>& bad, std::atomic<int>& done) -> asio::awaitable<void> {
          // The rounds cycle through a timer, a post and a blocking job. Sleeps vary with the
          // round: round 3 waits 300 us, round 6 waits 100 us.
          for (int round = 0; round < 20; ++round) {
            if (first_mark().get() != expected) ++bad;
            if (round % 3 == 0) {
              co_await sleep_for(std::chrono::microseconds(100 * (round % 5)));
            } else if (round % 3 == 1) {
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            } else {
              auto job = co_await spawn_blocking([] { return first_mark().get(); });
              if (!job || *job != expected) ++bad;
            }
          }
          // Counted last, so once all 200 are in, no task can still add to the wrong count.
          ++done;
        }(value, wrong, finished),
        asio::detached);
  }
  ASSERT_TRUE(testing::eventually([&] { return finished.load() == kTasks; }, 20s));
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nolm::runtime
