#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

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

// A cancelled task stops at its sleep and runs none of the code after it;
// with throw_if_cancelled off the sleep only ends early.
TEST(Runtime, ACancelledSleepEndsItsTask) {
  Runtime runtime({.threads = 1});
  for (bool throwing : {true, false}) {
    std::atomic<int> after = 0;
    std::promise<std::chrono::steady_clock::duration> ended;
    asio::cancellation_signal signal;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        runtime.executor(),
        [](std::atomic<int>& after, bool throwing) -> asio::awaitable<void> {
          co_await asio::this_coro::throw_if_cancelled(throwing);
          co_await sleep_for(10s);
          ++after;
        }(after, throwing),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) {
          ended.set_value(std::chrono::steady_clock::now() - start);
        }));
    std::this_thread::sleep_for(20ms);
    asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    auto took = ended.get_future();
    ASSERT_EQ(took.wait_for(3s), std::future_status::ready);
    EXPECT_LT(took.get(), 1s);
    EXPECT_EQ(after.load(), throwing ? 0 : 1) << throwing;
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

}  // namespace
}  // namespace nolm::runtime
