#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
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
