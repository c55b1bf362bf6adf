// The limit of connections served at once, taken and given back from many
// threads: never more than the limit hold a room, and nobody waits forever.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "orchestration/request_server.h"
#include "runtime/runtime.h"

namespace nolm::orchestration {
namespace {

TEST(ConnectionRoom, NeverMoreThanTheLimitAtOnceFromManyThreads) {
  const auto before = request_server_limits();
  auto limits = before;
  limits.max_connections = 3;
  set_request_server_limits(limits);
  runtime::Runtime rt({.threads = 8});
  std::atomic<int> holding{0}, most{0}, served{0};
  auto connection = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto room = co_await wait_for_connection_room();
      int now = ++holding;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await runtime::sleep_for(std::chrono::microseconds(50));
      --holding;
      ++served;
    }
  };
  std::vector<std::future<void>> all;
  for (int c = 0; c < 16; ++c)
    all.push_back(asio::co_spawn(rt.executor(), connection(), asio::use_future));
  for (auto& one : all) {
    ASSERT_EQ(one.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    one.get();
  }
  EXPECT_EQ(served, 16 * 50);
  EXPECT_LE(most, 3);
  EXPECT_EQ(most, 3);
  EXPECT_EQ(connections_served(), 0u);
  set_request_server_limits(before);
}

}  // namespace
}  // namespace nolm::orchestration
