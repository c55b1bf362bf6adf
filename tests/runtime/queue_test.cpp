/*
 * Checks Queue, Waiters and Watch by parking coroutines on a Runtime and then releasing them with
 * a pop, a push or a close. The smaller tests sleep briefly to show that a waiter stays put, then
 * poll an atomic for its release. The last one is a stress run in which many pushers and one
 * consumer share a Crowd, and what went in is compared with what came out.
 */
#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "runtime/watch.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::eventually;

TEST(Queue, AFullQueueHoldsItsPusherUntilAPopMakesRoomAndKeepsTheOrder) {
  Runtime runtime({.threads = 2});
  Queue<int> queue(2);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_FALSE(queue.try_push(9)) << "full";
  std::atomic<int> pushed = 0;
  runtime.spawn([](Queue<int>& q, std::atomic<int>& done) -> asio::awaitable<void> {
    if (co_await q.push(3)) done = 1;
  }(queue, pushed));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pushed, 0) << "pushed into a full queue";
  // Taking 1 frees a place, so the waiting 3 goes in behind 2. The refused 9 must never appear,
  // which the empty try_pop at the end confirms.
  EXPECT_EQ(runtime.block_on(queue.pop()), 1);
  ASSERT_TRUE(eventually([&] { return pushed == 1; }));
  EXPECT_EQ(runtime.block_on(queue.pop()), 2);
  EXPECT_EQ(runtime.block_on(queue.pop()), 3);
  EXPECT_FALSE(queue.try_pop().has_value());
}

TEST(Queue, CloseWakesBlockedPushersAndPoppersAndDropsWhatItHeld) {
  Runtime runtime({.threads = 2});
  Queue<int> full(1);
  Queue<int> empty;
  // Fills the only place, so the push(2) below has to wait.
  ASSERT_TRUE(full.try_push(1));
  std::atomic<int> ended = 0;
  runtime.spawn([](Queue<int>& q, std::atomic<int>& out) -> asio::awaitable<void> {
    if (!co_await q.push(2)) ++out;
  }(full, ended));
  runtime.spawn([](Queue<int>& q, std::atomic<int>& out) -> asio::awaitable<void> {
    if (!co_await q.pop()) ++out;
  }(empty, ended));
  runtime.spawn([](Queue<int>& q, std::atomic<int>& out) -> asio::awaitable<void> {
    co_await q.ready();
    ++out;
  }(empty, ended));
  std::this_thread::sleep_for(20ms);
  // Three coroutines are parked by now, one each in push, pop and ready; each adds one to `ended`
  // when the close releases it, hence the 3 expected below.
  EXPECT_EQ(ended, 0);
  full.close();
  empty.close();
  EXPECT_TRUE(eventually([&] { return ended == 3; })) << ended;
  // The 1 pushed at the start was still inside when the queue closed, so an empty result shows it
  // was dropped.
  EXPECT_FALSE(full.try_pop().has_value()) << "a closed queue still gave an item";
  EXPECT_FALSE(full.try_push(5));
  EXPECT_FALSE(runtime.block_on(full.push(5)));
}

// A queue that waits beside a busier one (the writer's "any of these is ready") loses the
// race every round; its given-up waits must not pile up until it is next woken.
TEST(Queue, WaitsGivenUpInARaceLeaveNothingParked) {
  Runtime runtime({.threads = 2});
  Waiters waiters;
  std::mutex lock;
  Queue<int> busy;
  for (int round = 0; round < 2000; ++round) {
    // With an item already there, pop can win the race and the wait on the slot is cancelled.
    // Nothing ever wakes `waiters`, so slots that were not cleaned up would reach 2000 by the end.
    ASSERT_TRUE(busy.try_push(round));
    runtime.block_on([](Waiters& w, std::mutex& m, Queue<int>& b) -> asio::awaitable<void> {
      std::shared_ptr<Waiters::Slot> slot;
      {
        // The mutex covers park() here and size() at the end, and is released before the race
        // suspends the coroutine.
        std::lock_guard guard(m);
        slot = w.park(co_await asio::this_coro::executor);
      }
      co_await (Waiters::wait(std::move(slot)) || b.pop());
    }(waiters, lock, busy));
  }
  std::lock_guard guard(lock);
  EXPECT_LE(waiters.size(), 1u);
}

TEST(Watch, WatchersSeeTheLatestValueAndACloseEndsTheirWait) {
  Runtime runtime({.threads = 2});
  Watch<int> watch(0);
  auto [first, version] = watch.get();
  EXPECT_EQ(first, 0);
  watch.set(1);
  watch.modify([](int& v) { v += 10; });
  // `version` was read before the set and the modify, so the change has already happened and the
  // wait ends without another one.
  EXPECT_TRUE(runtime.block_on(watch.changed(version)));
  auto [latest, now] = watch.get();
  EXPECT_EQ(latest, 11);
  // Each update moves the version by one: set makes the value 1, modify makes it 11, two steps in
  // all.
  EXPECT_EQ(now, version + 2);

  // Starts at -1 so that still waiting can be told from both answers, 0 for closed and 1 for
  // changed.
  std::atomic<int> outcome = -1;
  runtime.spawn(
      [](Watch<int>& w, std::uint64_t seen, std::atomic<int>& out) -> asio::awaitable<void> {
        const bool changed = co_await w.changed(seen);
        out = changed ? 1 : 0;
      }(watch, now, outcome));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcome, -1) << "woke without a change";
  watch.close();
  EXPECT_TRUE(eventually([&] { return outcome == 0; }));
  EXPECT_FALSE(runtime.block_on(watch.changed(now))) << "a closed watch answers at once";
}

// State shared by the consumer and the pushers of one round. Each coroutine holds it by
// shared_ptr, so it outlives a detached coroutine that is still finishing when the test moves on.
struct Crowd {
  explicit Crowd(size_t capacity) : queue(std::make_shared<Queue<int>>(capacity)) {}
  std::shared_ptr<Queue<int>> queue;
  std::mutex lock;  // guards pushed and popped
  std::set<int> pushed;
  std::vector<int> popped;
  std::atomic<int> done{0};
};

asio::awaitable<void> consume(std::shared_ptr<Crowd> crowd) {
  // An empty result from pop means the queue was closed, which is what ends this loop.
  while (auto value = co_await crowd->queue->pop()) {
    std::lock_guard guard(crowd->lock);
    crowd->popped.push_back(*value);
  }
}

asio::awaitable<void> push_one(std::shared_ptr<Crowd> crowd, int i) {
  // Recorded only after the push has succeeded, so the consumer may list a value in `popped`
  // before it shows up in `pushed`.
  if (co_await crowd->queue->push(i)) {
    std::lock_guard guard(crowd->lock);
    crowd->pushed.insert(i);
  }
}

// Odd ones give up after up to 6 ms.
asio::awaitable<void> pusher(std::shared_ptr<Crowd> crowd, int i) {
  if (i % 2 == 0) {
    co_await push_one(crowd, i);
  } else {
    // The delay is i % 7 ms: 7 gives up after 0 ms, 9 after 2 ms and 13 after 6 ms, so pushers
    // leave at different stages of their wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, (i % 7) * 1ms);
    co_await on_strand(push_one(crowd, i) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // Counts pushers that got in and those that gave up alike, so reaching kPushers means nobody is
  // left waiting.
  ++crowd->done;
}

// A crowd of pushers on a full queue, half of them giving up while they
// wait: a place freed wakes one pusher only, so one that gave up must not
// take a place's wake with it. Every pusher ends, and every item pushed
// comes out once.
TEST(Queue, PushersThatGiveUpPassTheirWakeOn) {
  Runtime runtime({.threads = 4});
  constexpr int kPushers = 1000;
  for (size_t capacity : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(capacity);
    auto crowd = std::make_shared<Crowd>(capacity);
    asio::co_spawn(runtime.executor(), consume(crowd), asio::detached);
    for (int i = 0; i < kPushers; ++i)
      asio::co_spawn(runtime.executor(), pusher(crowd, i), asio::detached);
    auto all_ended = [&] { return crowd->done >= kPushers; };
    // A plain failure rather than an ASSERT, so that the close and the second wait still run
    // before returning.
    if (!eventually(all_ended, 60s)) {
      ADD_FAILURE() << crowd->done.load() << " of " << kPushers
                    << " pushers ended: the rest were left waiting with room in the queue";
      // The close wakes them, so none is still parked when the runtime goes.
      crowd->queue->close();
      eventually(all_ended, 30s);
      EXPECT_EQ(crowd->done.load(), kPushers) << "pushers still waiting after the close";
      return;
    }
    // Closing drops whatever the queue holds, so the consumer has to catch up first. Otherwise an
    // accepted item could be in `pushed` and never be popped.
    eventually(
        [&] {
          std::lock_guard guard(crowd->lock);
          return crowd->popped.size() == crowd->pushed.size();
        },
        60s);
    crowd->queue->close();
    std::lock_guard guard(crowd->lock);
    EXPECT_EQ(std::set<int>(crowd->popped.begin(), crowd->popped.end()), crowd->pushed);
    // The set comparison above hides duplicates: popped values 4, 4, 6 would pass as {4, 6}. Equal
    // sizes rule that out.
    EXPECT_EQ(crowd->popped.size(), crowd->pushed.size());
    EXPECT_GE(crowd->pushed.size(), size_t{kPushers / 2});  // the patient ones all got in
  }
}

}  // namespace
}  // namespace nolm::runtime
