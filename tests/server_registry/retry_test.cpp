// The wait between connection attempts: doubling up to the cap, and the
// reconnect signal ending a wait at once and starting over at the base.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "relay_bridge/network_watch.h"
#include "runtime/runtime.h"
#include "server_registry/connection.h"
#include "server_registry/registry.h"

namespace nolm::servers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RetryWait, DoublesUpToTheCapAndTheSignalResetsIt) {
  RegistryOptions options;
  options.retry_base = 20ms;
  options.retry_cap = 100ms;
  set_registry_options(options);
  std::chrono::milliseconds delay = options.retry_base;
  std::uint64_t seen = relay_bridge::network_online_signal();
  std::vector<std::chrono::milliseconds> waited;
  for (int i = 0; i < 6; ++i) {
    waited.push_back(delay);
    const auto start = Clock::now();
    runtime::block_on(wait_before_retry(delay, seen));
    EXPECT_GE(Clock::now() - start, waited.back()) << i;
  }
  EXPECT_EQ(waited,
            (std::vector<std::chrono::milliseconds>{20ms, 40ms, 80ms, 100ms, 100ms, 100ms}));
  // A long wait cut short by the signal; the next one is the base again.
  delay = 10s;
  std::thread bump([] {
    std::this_thread::sleep_for(100ms);
    relay_bridge::bump_network_online_signal();
  });
  const auto start = Clock::now();
  runtime::block_on(wait_before_retry(delay, seen));
  bump.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(delay, 20ms);
  EXPECT_EQ(seen, relay_bridge::network_online_signal());
  set_registry_options(RegistryOptions{});
}

}  // namespace
}  // namespace nolm::servers
