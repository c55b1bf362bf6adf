// Work that nobody waits for, and work that starts once per flag.
#include "runtime/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace nolm::runtime {
namespace {

TEST(Background, ATaskRunsAfterItsCallerLetGo) {
  std::promise<void> ran;
  auto done = ran.get_future();
  spawn_background([](std::promise<void> p) -> asio::awaitable<void> {
    p.set_value();
    co_return;
  }(std::move(ran)));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(Background, OfManyCallersAtOnceOneStartsTheTaskAndLaterOnesNone) {
  std::atomic<bool> started{false};
  std::atomic<int> runs{0};
  std::atomic<int> starters{0};
  std::promise<void> ran;
  auto done = ran.get_future();
  // The task takes what it needs as parameters: the lambda dies before it runs.
  auto make = [&] {
    return [](std::atomic<int>& count, std::promise<void>& first) -> asio::awaitable<void> {
      if (count.fetch_add(1) == 0) first.set_value();
      co_return;
    }(runs, ran);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (spawn_once(started, make)) starters.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(starters.load(), 1);
  EXPECT_FALSE(spawn_once(started, make));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace nolm::runtime
