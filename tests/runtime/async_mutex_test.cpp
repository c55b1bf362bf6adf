#include "runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/support.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The upper bound of a wait for tasks of the test: a wait given up early
// returns while the tasks still use the test's locals, so it is far above
// what a loaded machine takes.
constexpr auto kLoadedLimit = std::chrono::seconds(120);

TEST(AsyncMutex, ExcludesUnderManyCoroutinesOnManyThreads) {
  Runtime runtime({.threads = 4});
  AsyncMutex mutex;
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  std::atomic<bool> inside = false;
  std::atomic<int> overlaps = 0;
  std::atomic<int> finished = 0;
  int counter = 0;  // guarded by mutex, deliberately not atomic

  for (int task = 0; task < kTasks; ++task) {
    // co_spawn keeps the capturing lambda alive for the coroutine's life.
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            auto guard = co_await mutex.lock();
            if (inside.exchange(true)) ++overlaps;
            int seen = counter;
            // Suspending inside the critical section lets other threads try to enter.
            if (round % 5 == 0) co_await sleep_for(0ms);
            counter = seen + 1;
            inside = false;
          }
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }, kLoadedLimit));
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime runtime({.threads = 4});
  AsyncMutex mutex;
  constexpr int kWaiters = 40;
  std::atomic<int> arrived = 0;
  std::atomic<int> released = 0;
  std::mutex order_lock;
  std::vector<int> order;  // guarded by order_lock

  auto holder = runtime.block_on(mutex.lock());
  // One strand starts the waiters one after another, so arrival order is
  // spawn order; each runs up to its lock() before the next starts.
  auto strand = asio::make_strand(runtime.executor());
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        strand,
        [&, i]() -> asio::awaitable<void> {
          ++arrived;
          auto guard = co_await mutex.lock();
          {
            std::lock_guard lock(order_lock);
            order.push_back(i);
          }
          co_await sleep_for(0ms);
          guard.unlock();
          ++released;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return arrived == kWaiters; }, kLoadedLimit));
  holder.unlock();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(order_lock);
        return order.size() == kWaiters;
      },
      kLoadedLimit));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  // The last waiters still release the mutex after the order is full; the
  // mutex must outlive them.
  ASSERT_TRUE(eventually([&] { return released == kWaiters; }, kLoadedLimit));
}

TEST(AsyncMutex, ReleaseHandsTheLockToTheWaiterBeforeAnyNewcomer) {
  Runtime runtime({.threads = 2});
  AsyncMutex mutex;
  std::atomic<bool> waiter_parked = false;
  std::atomic<bool> waiter_done = false;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        waiter_parked = true;
        auto guard = co_await mutex.lock();
        co_await sleep_for(20ms);
        waiter_done = true;
      },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return waiter_parked.load(); }));
  std::this_thread::sleep_for(10ms);  // the flag is set just before it parks
  holder->unlock();
  // The lock now belongs to the waiter even before it runs.
  EXPECT_FALSE(mutex.try_lock());
  ASSERT_TRUE(eventually([&] { return waiter_done.load(); }));
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

// A timed wait gives up once its limit passes and leaves the queue: the
// waiter behind it is next, and a later release is not spent on it. One
// that is handed the lock in time holds it.
TEST(AsyncMutex, ATimedWaitGivesUpAtItsLimitAndLeavesTheQueue) {
  Runtime runtime({.threads = 2});
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(runtime.block_on(mutex.lock_within(20ms)));
  // The abandoned wait is gone: the release makes the lock free again.
  holder->unlock();
  auto free = mutex.try_lock();
  ASSERT_TRUE(free);

  std::atomic<int> outcome = 0;  // 1 taken, 2 gave up
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock_within(kLoadedLimit);
        outcome = guard ? 1 : 2;
      },
      asio::detached);
  std::this_thread::sleep_for(10ms);  // most likely parked by now; either way it is handed the lock
  free->unlock();
  ASSERT_TRUE(eventually([&] { return outcome != 0; }, kLoadedLimit));
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

TEST(AsyncMutex, GuardReleasesExactlyOnceAcrossMoves) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  AsyncMutex::Guard moved = std::move(*first);
  first.reset();  // the moved-from guard owns nothing
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
}

// A task handed the lock as its mutex goes away (the mutex destroyed before
// the runtime, whose teardown ends that task) releases it into nothing that
// is gone: here the mutex's storage is reused before the guard lets go.
TEST(AsyncMutex, AGuardThatOutlivesItsMutexReleasesSafely) {
  alignas(AsyncMutex) unsigned char storage[sizeof(AsyncMutex)];
  auto* mutex = new (storage) AsyncMutex;
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  mutex->~AsyncMutex();
  std::memset(storage, 0xa5, sizeof storage);
  guard.reset();
  EXPECT_FALSE(guard);
}

}  // namespace
}  // namespace nolm::runtime
