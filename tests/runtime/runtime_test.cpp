#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime/on_strand.h"
#include "runtime/support.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::thread::id> current_thread() { co_return std::this_thread::get_id(); }

asio::awaitable<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Runtime, BlockOnRunsTheTaskOnARuntimeThreadAndReturnsItsValue) {
  Runtime runtime({.threads = 2});
  EXPECT_EQ(runtime.thread_count(), 2u);
  EXPECT_NE(runtime.block_on(current_thread()), std::this_thread::get_id());
  runtime.block_on([]() -> asio::awaitable<void> { co_await sleep_for(1ms); }());
}

TEST(Runtime, BlockOnRethrowsWhatTheTaskThrew) {
  Runtime runtime({.threads = 1});
  EXPECT_THROW(runtime.block_on(fails()), std::runtime_error);
  // The runtime keeps serving after a failed task.
  EXPECT_NE(runtime.block_on(current_thread()), std::this_thread::get_id());
}

TEST(Runtime, SpawnedTaskThatThrowsIsLoggedAndOthersGoOn) {
  Runtime runtime({.threads = 2});
  std::atomic<bool> done = false;
  ::testing::internal::CaptureStderr();
  runtime.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  runtime.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    flag = true;
  }(done));
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime err] boom\n");
}

TEST(Runtime, SleepForWaitsAtLeastTheDuration) {
  Runtime runtime({.threads = 1});
  auto start = std::chrono::steady_clock::now();
  runtime.block_on(sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// Runs `task` on `where`, cancels it from there 20 ms later and gives how
// long it took to end; none when it did not end within 3 s.
std::optional<std::chrono::steady_clock::duration> time_to_cancel(asio::any_io_executor where,
                                                                  asio::awaitable<void> task) {
  std::promise<std::chrono::steady_clock::duration> ended;
  asio::cancellation_signal signal;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(where, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) {
                   ended.set_value(std::chrono::steady_clock::now() - start);
                 }));
  std::this_thread::sleep_for(20ms);  // time for the task to reach its wait
  asio::post(where, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto took = ended.get_future();
  if (took.wait_for(3s) != std::future_status::ready) {
    // The handler still refers to this frame: wait for it before leaving.
    took.wait();
    return std::nullopt;
  }
  return took.get();
}

// A cancelled task stops at its sleep and runs none of the code after it;
// with throw_if_cancelled off the sleep only ends early.
TEST(Runtime, ACancelledSleepEndsItsTask) {
  Runtime runtime({.threads = 1});
  for (bool throwing : {true, false}) {
    std::atomic<int> after = 0;
    auto took = time_to_cancel(
        runtime.executor(), [](std::atomic<int>& after, bool throwing) -> asio::awaitable<void> {
          co_await asio::this_coro::throw_if_cancelled(throwing);
          co_await sleep_for(10s);
          ++after;
        }(after, throwing));
    ASSERT_TRUE(took) << throwing;
    EXPECT_LT(*took, 1s);
    EXPECT_EQ(after.load(), throwing ? 0 : 1) << throwing;
  }
}

// A task run elsewhere (a strand, a loop) through await_on ends at its sleep
// when its caller is cancelled, and the caller runs none of its code after.
TEST(Runtime, AwaitOnHandsTheCallersCancellationToTheTask) {
  Runtime runtime({.threads = 2});
  for (bool on_loop : {false, true}) {
    std::atomic<int> after = 0;
    asio::any_io_executor elsewhere =
        on_loop ? runtime.loop_executor()
                : asio::any_io_executor(asio::make_strand(runtime.executor()));
    auto took = time_to_cancel(
        asio::make_strand(runtime.executor()),
        [](asio::any_io_executor elsewhere, std::atomic<int>& after) -> asio::awaitable<void> {
          co_await await_on(elsewhere, sleep_for(10s));
          ++after;
        }(elsewhere, after));
    ASSERT_TRUE(took) << on_loop;
    EXPECT_LT(*took, 1s) << on_loop;
    EXPECT_EQ(after.load(), 0) << on_loop;
  }
}

TEST(Runtime, StopEndsPendingTasksAndIsIdempotent) {
  Runtime runtime({.threads = 2});
  std::atomic<bool> finished = false;
  runtime.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
    co_await sleep_for(10s);
    flag = true;
  }(finished));
  auto start = std::chrono::steady_clock::now();
  runtime.stop();
  runtime.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(finished);
}

// A loop's task stays on the one thread of its loop across waits; the loops
// are taken in turn and none is a shared thread.
asio::awaitable<std::set<std::thread::id>> threads_across_waits() {
  std::set<std::thread::id> seen{std::this_thread::get_id()};
  for (int i = 0; i < 20; ++i) {
    co_await sleep_for(100us);
    seen.insert(std::this_thread::get_id());
  }
  co_return seen;
}

TEST(RuntimeLoops, EachLoopIsOneThreadOfItsOwnTakenInTurn) {
  Runtime runtime({.threads = 3});
  std::set<std::thread::id> shared;
  for (int i = 0; i < 20; ++i) shared.insert(runtime.block_on(current_thread()));
  std::vector<std::thread::id> loops;
  for (int i = 0; i < 4; ++i) {
    auto loop = runtime.loop_executor();
    EXPECT_TRUE(is_loop(loop));
    auto seen = runtime.block_on(asio::co_spawn(loop, threads_across_waits(), asio::use_awaitable));
    ASSERT_EQ(seen.size(), 1u) << "loop " << i;
    EXPECT_FALSE(shared.contains(*seen.begin()));
    loops.push_back(*seen.begin());
  }
  EXPECT_EQ(std::set(loops.begin(), loops.begin() + 3).size(), 3u);
  EXPECT_EQ(loops[3], loops[0]);
  EXPECT_EQ(runtime.thread_count(), 3u);
  EXPECT_FALSE(is_loop(runtime.executor()));
}

TEST(RuntimeLoops, LoopForFindsTheRuntimeOfAnExecutor) {
  Runtime runtime({.threads = 2});
  auto from_shared = loop_for(runtime.executor());
  EXPECT_TRUE(is_loop(from_shared));
  EXPECT_TRUE(loop_for(from_shared) == from_shared);
  asio::io_context other;
  asio::any_io_executor outside = other.get_executor();
  EXPECT_TRUE(loop_for(outside) == outside);
  EXPECT_FALSE(is_loop(outside));
}

TEST(RuntimeLoops, BlockOnFromALoopThreadAborts) {
  EXPECT_DEATH(
      {
        Runtime runtime({.threads = 1});
        std::promise<void> never;
        asio::post(runtime.loop_executor(), [&] { runtime.block_on(current_thread()); });
        never.get_future().wait_for(5s);
      },
      "block_on called on a runtime thread");
}

// Tasks parked on each other's timers across the shared threads and a loop:
// stopping and destroying the runtime drops them all without touching a
// context already gone.
TEST(RuntimeLoops, StopAndDestroyDropTasksHeldAcrossContexts) {
  for (int round = 0; round < 20; ++round) {
    auto runtime = std::make_unique<Runtime>(Runtime::Options{.threads = 2});
    auto loop = runtime->loop_executor();
    auto wait_on = [](asio::any_io_executor timer_home) -> asio::awaitable<void> {
      asio::steady_timer timer(timer_home, 10s);
      co_await timer.async_wait(asio::use_awaitable);
    };
    std::atomic<int> started = 0;
    auto counted = [&](asio::any_io_executor home) -> asio::awaitable<void> {
      ++started;
      co_await wait_on(home);
    };
    asio::co_spawn(loop, counted(runtime->executor()), asio::detached);
    asio::co_spawn(runtime->executor(), counted(loop), asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 2; }));
    auto start = std::chrono::steady_clock::now();
    if (round % 2 == 0) runtime->stop();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace nolm::runtime
