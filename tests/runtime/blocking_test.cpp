#include "runtime/blocking.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "support/eventually.h"

namespace nolm::runtime {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime runtime({.threads = 4});
  BlockingPool pool;
  auto strand = asio::make_strand(runtime.executor());
  struct Seen {
    Result<std::thread::id> job_thread;
    std::thread::id caller_thread;
    bool back_on_strand = false;
  };
  auto task = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    seen.caller_thread = std::this_thread::get_id();
    seen.job_thread = co_await spawn_blocking(pool, [] { return std::this_thread::get_id(); });
    seen.back_on_strand = strand.running_in_this_thread();
    co_return seen;
  };
  Seen seen = asio::co_spawn(strand, task, asio::use_future).get();
  ASSERT_TRUE(seen.job_thread);
  EXPECT_NE(*seen.job_thread, seen.caller_thread);
  EXPECT_TRUE(seen.back_on_strand);

  auto nothing = runtime.block_on(spawn_blocking(pool, [] {}));
  EXPECT_TRUE(nothing);
}

// A runtime may go as soon as its last wait returns: the pool thread that
// woke it must not touch the runtime after that (it once freed its work
// count on a destroyed io_context).
TEST(Blocking, ARuntimeMayEndRightAfterAJobWakesIt) {
  BlockingPool pool;
  for (int i = 0; i < 10000; ++i) {
    Runtime runtime({.threads = 1});
    auto done = runtime.block_on(spawn_blocking(pool, [] { return 1; }));
    ASSERT_TRUE(done);
  }
}

TEST(Blocking, JobThatThrowsFailsWithBackgroundTaskFailed) {
  Runtime runtime({.threads = 2});
  BlockingPool pool;
  auto got = runtime.block_on(spawn_blocking(pool, []() -> int { throw std::runtime_error("x"); }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "background task failed");
  // The pool goes on serving.
  EXPECT_EQ(runtime.block_on(spawn_blocking(pool, [] { return 3; })).value(), 3);
}

TEST(Blocking, ShutDownPoolFailsNewAndQueuedJobs) {
  Runtime runtime({.threads = 2});
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;

  auto running = asio::co_spawn(runtime.executor(),
                                spawn_blocking(pool,
                                               [&] {
                                                 started.set_value();
                                                 released.wait();
                                                 return 1;
                                               }),
                                asio::use_future);
  started.get_future().wait();
  // The only thread is busy, so this one waits in the queue.
  auto queued =
      asio::co_spawn(runtime.executor(), spawn_blocking(pool, [] { return 2; }), asio::use_future);
  std::this_thread::sleep_for(20ms);  // time for it to reach the queue

  std::thread stopping([&] { pool.shutdown(); });
  std::this_thread::sleep_for(30ms);  // shutdown is now waiting for the running job
  release.set_value();
  stopping.join();

  EXPECT_EQ(running.get().value(), 1);
  auto dropped = queued.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "background task failed");
  auto late = runtime.block_on(spawn_blocking(pool, [] { return 3; }));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "background task failed");
}

TEST(Blocking, PoolGrowsSoJobsThatWaitOnEachOtherAllRun) {
  Runtime runtime({.threads = 2});
  BlockingPool pool(64);
  constexpr int kJobs = 16;
  std::mutex lock;
  std::condition_variable all_here;
  int here = 0;  // guarded by lock
  // Each job blocks until all of them run at once, like jobs waiting on a
  // lock file that another job holds.
  auto job = [&] {
    std::unique_lock guard(lock);
    ++here;
    all_here.notify_all();
    return all_here.wait_for(guard, 5s, [&] { return here == kJobs; });
  };
  std::vector<std::future<Result<bool>>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(
        asio::co_spawn(runtime.executor(), spawn_blocking(pool, job), asio::use_future));
  }
  for (auto& result : results) EXPECT_TRUE(result.get().value());
  EXPECT_GE(pool.thread_count(), std::size_t{kJobs});
}

TEST(Blocking, IdleThreadsEndDownToOneAndTheRestStillServe) {
  Runtime runtime({.threads = 2});
  BlockingPool pool(64, 50ms);
  constexpr int kJobs = 16;
  std::mutex lock;
  std::condition_variable all_here;
  int here = 0;  // guarded by lock
  auto job = [&] {
    std::unique_lock guard(lock);
    ++here;
    all_here.notify_all();
    return all_here.wait_for(guard, 5s, [&] { return here == kJobs; });
  };
  std::vector<std::future<Result<bool>>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(
        asio::co_spawn(runtime.executor(), spawn_blocking(pool, job), asio::use_future));
  }
  for (auto& result : results) EXPECT_TRUE(result.get().value());
  EXPECT_GE(pool.thread_count(), std::size_t{kJobs});
  eventually([&] { return pool.thread_count() == 1; }, 2s);
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(runtime.block_on(spawn_blocking(pool, [] { return 7; })), 7);
}

// The one thread left sleeps until a job comes; it used to wake at every
// idle limit (here 5 ms: forty times over the 200 ms looked at).
TEST(Blocking, TheLastIdleThreadIsNotWokenByItsIdleLimit) {
  Runtime runtime({.threads = 1});
  BlockingPool pool(4, 5ms);
  auto tid = runtime.block_on(spawn_blocking(pool, [] { return static_cast<long>(::gettid()); }));
  ASSERT_TRUE(tid);
  auto switches = [&] {
    std::ifstream status("/proc/self/task/" + std::to_string(*tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1L;
  };
  const long before = switches();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(switches() - before, 2);
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(runtime.block_on(spawn_blocking(pool, [] { return 7; })), 7);
}

TEST(Blocking, JobsArrivingAsThreadsRetireAreNeverStranded) {
  // Threads time out after a millisecond, so jobs keep landing on the
  // moment a thread decides to end.
  Runtime runtime({.threads = 4});
  BlockingPool pool(16, 1ms);
  std::atomic<int> done{0};
  constexpr int kSenders = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto result = asio::co_spawn(runtime.executor(),
                                     spawn_blocking(pool, [&] { return done.fetch_add(1); }),
                                     asio::use_future);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "a job was stranded";
        EXPECT_TRUE(result.get());
        if ((i + s) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900 + 50 * s));
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(done.load(), kSenders * kEach);
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace nolm::runtime
