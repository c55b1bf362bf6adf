/*
 * Checks what becomes of a signal sent through Notify: kept as a permit, handed to one waiter, or
 * given to all. Coroutines on a multi-threaded Runtime park in notified() and record their wake in
 * a shared counter or list, which the test thread polls. A sleep comes before each check that
 * nothing more has woken, since polling can only show that something did.
 */
#include "runtime/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/support.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Starts a coroutine that waits on `notify` and then bumps `woken`; returns
// once it is about to wait.
void spawn_waiter(Runtime& runtime, Notify& notify, std::atomic<int>& woken) {
  std::atomic<bool> started = false;
  runtime.spawn(
      [](Notify& n, std::atomic<bool>& go, std::atomic<int>& count) -> asio::awaitable<void> {
        go = true;  // `go` is not touched after this
        co_await n.notified();
        ++count;
      }(notify, started, woken));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The flag goes up just before the wait, so this pause lets the coroutine really park. A
  // notify_all sent too early would miss it and, storing no permit, leave it waiting.
  std::this_thread::sleep_for(5ms);
}

TEST(Notify, NotifyOneWithNobodyWaitingStoresOnePermit) {
  Runtime runtime({.threads = 2});
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // permits do not add up
  // Returns only because of the stored permit, as nobody notifies after this point; it also uses
  // that permit up.
  runtime.block_on(notify.notified());

  std::atomic<int> woken = 0;
  spawn_waiter(runtime, notify, woken);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken, 0) << "a second permit was stored";
  notify.notify_one();
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
}

TEST(Notify, NotifyOneWakesOneWaiterInArrivalOrder) {
  Runtime runtime({.threads = 4});
  Notify notify;
  std::atomic<int> arrived = 0;
  std::mutex order_lock;
  std::vector<int> order;  // guarded by order_lock
  // The strand starts the three coroutines one at a time in spawn order, so they reach notified()
  // as 0, 1, 2 despite four threads.
  auto strand = asio::make_strand(runtime.executor());
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        strand,
        [&, i]() -> asio::awaitable<void> {
          ++arrived;
          co_await notify.notified();
          std::lock_guard lock(order_lock);
          order.push_back(i);
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return arrived == 3; }));
  std::this_thread::sleep_for(10ms);  // each counts itself just before it parks
  auto woken = [&] {
    std::lock_guard lock(order_lock);
    return order;
  };
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken().size() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken(), std::vector<int>{0});
  notify.notify_one();
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken().size() == 3; }));
  EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2}));
}

TEST(Notify, NotifyAllWakesEveryWaiterAndStoresNoPermit) {
  Runtime runtime({.threads = 4});
  Notify notify;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 5; ++i) spawn_waiter(runtime, notify, woken);
  notify.notify_all();
  ASSERT_TRUE(eventually([&] { return woken == 5; }));

  spawn_waiter(runtime, notify, woken);
  // The sixth waiter arrives after the notify_all, so it must stay parked until the notify_one
  // below.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken, 5) << "notify_all left a permit behind";
  notify.notify_one();
  EXPECT_TRUE(eventually([&] { return woken == 6; }));
}

}  // namespace
}  // namespace nolm::runtime
