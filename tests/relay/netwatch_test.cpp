// The network watcher: sleep told by the wall clock running ahead, changes
// debounced, a slow subscriber held at four, and real netlink messages in a
// network namespace of the test's own.

#include "relay/netwatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace nolm::relay {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

TEST(Netwatch, WokeBetweenCountsWholeSecondsOfTheWallRunningAhead) {
  struct Case {
    std::chrono::milliseconds mono, wall;
    bool woke;
  };
  const Case cases[] = {
      {0ms, 45000ms, true},     {0ms, 44999ms, false},     {5000ms, 50000ms, true},
      {5000ms, 49999ms, false}, {5000ms, -60000ms, false},  // the wall clock went back
      {60000ms, 5000ms, false},                             // the wall behind
      {5000ms, 5000ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(woke_between(c.mono, c.wall, 45s), c.woke)
        << "mono " << c.mono.count() << " wall " << c.wall.count();
  }
}

// Clocks that move only when the test moves them; each read is counted so
// a test knows a tick has looked at them.
struct HandClocks {
  std::atomic<int64_t> mono_ms{0};
  std::atomic<int64_t> wall_ms{1'800'000'000'000};
  std::atomic<int> reads{0};

  // The watcher may outlive the test by a tick: it holds the clocks.
  static void fill(const std::shared_ptr<HandClocks>& self, NetwatchOptions& o) {
    o.monotonic = [self] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(self->mono_ms.load()));
    };
    o.wall = [self] {
      ++self->reads;
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(self->wall_ms.load()));
    };
  }
  // Two more ticks have read the clocks.
  bool ticked_twice() {
    int seen = reads.load();
    return eventually([&] { return reads.load() >= seen + 2; });
  }
};

// A notifier the test drives: `fire` signals a change, `end` makes the
// thread return as if the netlink socket had gone.
struct HandNotifier {
  std::mutex lock;
  ChangeSignal signal;
  std::atomic<bool> ended{false};
  std::atomic<bool> running{false};

  // The thread may outlive the test for a moment: it holds the notifier.
  static void fill(const std::shared_ptr<HandNotifier>& self, NetwatchOptions& o) {
    o.notifier = [self](int stop_fd, const ChangeSignal& s) -> Result<void> {
      {
        std::lock_guard l(self->lock);
        self->signal = s;
      }
      self->running = true;
      while (!self->ended) {
        uint64_t n;
        if (::read(stop_fd, &n, sizeof n) == sizeof n) break;
        std::this_thread::sleep_for(2ms);
      }
      std::lock_guard l(self->lock);
      self->signal = nullptr;
      return std::unexpected(std::string("netlink socket closed"));
    };
  }
  void fire() {
    std::lock_guard l(lock);
    if (signal) signal();
  }
};

TEST(Netwatch, AJumpOfFortyFiveSecondsIsOneWakeAndLessOrBackwardsIsNothing) {
  auto clocks_owner = std::make_shared<HandClocks>();
  auto& clocks = *clocks_owner;
  auto notifier_owner = std::make_shared<HandNotifier>();
  NetwatchOptions o;
  o.tick = 20ms;
  HandClocks::fill(clocks_owner, o);
  HandNotifier::fill(notifier_owner, o);
  auto rx = netwatch_subscribe(o);

  clocks.wall_ms += 44'000;
  ASSERT_TRUE(clocks.ticked_twice());
  EXPECT_FALSE(rx.try_next());

  clocks.wall_ms -= 120'000;
  ASSERT_TRUE(clocks.ticked_twice());
  EXPECT_FALSE(rx.try_next());

  clocks.wall_ms += 45'000;
  ASSERT_TRUE(eventually([&] { return rx.pending() > 0; }));
  EXPECT_EQ(rx.try_next(), NetChange::Woke);
  // The ticks after it catch up with nothing more.
  ASSERT_TRUE(clocks.ticked_twice());
  EXPECT_FALSE(rx.try_next());
}

TEST(Netwatch, ABurstOfChangesIsOneChangeADebounceAfterTheLast) {
  auto clocks_owner = std::make_shared<HandClocks>();
  auto notifier_owner = std::make_shared<HandNotifier>();
  auto& notifier = *notifier_owner;
  NetwatchOptions o;
  o.tick = 1h;
  o.debounce = 300ms;
  HandClocks::fill(clocks_owner, o);
  HandNotifier::fill(notifier_owner, o);
  auto rx = netwatch_subscribe(o);
  ASSERT_TRUE(eventually([&] { return notifier.running.load(); }));

  for (int i = 0; i < 10; ++i) {
    notifier.fire();
    std::this_thread::sleep_for(20ms);
  }
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return rx.pending() > 0; }));
  // At least one quiet debounce after the last change.
  EXPECT_GE(std::chrono::steady_clock::now() - last, o.debounce);
  EXPECT_EQ(rx.try_next(), NetChange::NetworkChanged);
  // One more change is a cycle of its own: nothing of the burst is left
  // before it in the channel.
  notifier.fire();
  ASSERT_TRUE(eventually([&] { return rx.pending() > 0; }));
  EXPECT_EQ(rx.try_next(), NetChange::NetworkChanged);
  EXPECT_EQ(rx.pending(), 0u);
}

TEST(Netwatch, SleepIsStillToldAfterTheNotifierEnded) {
  auto clocks_owner = std::make_shared<HandClocks>();
  auto& clocks = *clocks_owner;
  auto notifier_owner = std::make_shared<HandNotifier>();
  auto& notifier = *notifier_owner;
  NetwatchOptions o;
  o.tick = 20ms;
  HandClocks::fill(clocks_owner, o);
  HandNotifier::fill(notifier_owner, o);
  auto rx = netwatch_subscribe(o);
  ASSERT_TRUE(eventually([&] { return notifier.running.load(); }));
  notifier.ended = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(notifier.lock);
    return !notifier.signal;
  }));
  ASSERT_TRUE(clocks.ticked_twice());
  clocks.wall_ms += 60'000;
  ASSERT_TRUE(eventually([&] { return rx.pending() > 0; }));
  EXPECT_EQ(rx.try_next(), NetChange::Woke);
}

TEST(Netwatch, ASlowSubscriberHoldsAtMostFour) {
  auto clocks_owner = std::make_shared<HandClocks>();
  auto& clocks = *clocks_owner;
  NetwatchOptions o;
  o.tick = 10ms;
  HandClocks::fill(clocks_owner, o);
  // Every read of the wall clock has jumped a minute: each tick is a wake.
  o.wall = [clocks_owner] {
    ++clocks_owner->reads;
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(clocks_owner->wall_ms += 60'000));
  };
  auto notifier_owner = std::make_shared<HandNotifier>();
  HandNotifier::fill(notifier_owner, o);
  auto rx = netwatch_subscribe(o);
  ASSERT_TRUE(eventually([&] { return rx.pending() == 4; }));
  // Blocked on the full channel, the task reads the clocks no more.
  int reads = clocks.reads.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(clocks.reads.load(), reads + 1);
  EXPECT_EQ(rx.pending(), 4u);
  EXPECT_EQ(rx.try_next(), NetChange::Woke);
  ASSERT_TRUE(eventually([&] { return rx.pending() == 4; }));
}

// Inside a network namespace with only loopback: ten address changes at once
// are one change about a second later; the next change is another one.
TEST(Netwatch, NetlinkChangesInANamespaceOfOurOwn) {
  if (std::getenv("NOLM_NETWATCH_IN_NAMESPACE") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -n";
    nolm::testing::TempDir dir;
    auto env = nolm::testing::environment_with({{"NOLM_NETWATCH_IN_NAMESPACE", "1"}});
    auto child = nolm::testing::start_program_at(
        "/usr/bin/unshare",
        {"-n", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=Netwatch.NetlinkChangesInANamespaceOfOurOwn"},
        env, dir / "child.log", true);
    // The child's own waits end on its events; this only bounds them.
    int status = child.wait(120s);
    EXPECT_EQ(status, 0) << child.stderr_text();
    return;
  }
  NetwatchOptions o;
  o.tick = 1h;
  auto rx = netwatch_subscribe(o);
  // Changes made before the thread's socket joined its groups are not seen:
  // wait until the namespace's netlink table lists it (protocol 0, groups
  // link, both address and both route groups).
  ASSERT_TRUE(eventually(
      [] {
        return nolm::testing::slurp("/proc/net/netlink").find(" 00000551 ") != std::string::npos;
      },
      60s));
  nolm::testing::TempDir dir;
  auto batch = dir / "burst";
  {
    std::string lines;
    for (int i = 1; i <= 10; ++i) lines += "addr add 10.9.9." + std::to_string(i) + "/32 dev lo\n";
    nolm::testing::write_file(batch, lines);
  }
  auto run_ip = [&](std::vector<std::string> args) {
    auto p = nolm::testing::start_program_at("/usr/sbin/ip", args, {}, dir / "ip.log", true);
    return p.wait(60s);
  };

  ASSERT_EQ(run_ip({"-batch", batch.string()}), 0);
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return rx.pending() > 0; }, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 900ms);
  EXPECT_EQ(rx.try_next(), NetChange::NetworkChanged);

  ASSERT_EQ(run_ip({"link", "set", "lo", "up"}), 0);
  ASSERT_TRUE(eventually([&] { return rx.pending() > 0; }, 60s));
  EXPECT_EQ(rx.try_next(), NetChange::NetworkChanged);
  EXPECT_EQ(rx.pending(), 0u);
}

}  // namespace
}  // namespace nolm::relay
