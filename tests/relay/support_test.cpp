#include "relay/support.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <set>

#include "relay/status.h"
#include "relay_bridge/relay_bridge.h"
#include "runtime/runtime.h"

namespace nolm::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelaySupport, RelayAddressFromTheConfiguredValue) {
  struct Case {
    std::optional<std::string_view> configured;
    std::optional<std::string_view> address;
  };
  const std::string built_in(built_in_relay());
  const Case cases[] = {
      {std::nullopt, built_in},
      {"", built_in},
      {"  \t ", built_in},
      {"\nwss://second.example", built_in},
      {" wss://r.example/x \r\nignored\n", "wss://r.example/x"},
      {"tunnel", std::nullopt},
      {"TUNNEL\n", std::nullopt},
      {"TuNnEl", std::nullopt},
      {"tunnels", "tunnels"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_address(c.configured), c.address) << (c.configured ? *c.configured : "absent");
  }
}

TEST(RelaySupport, RedactAndPublicUrls) {
  EXPECT_EQ(redact_url("wss://r.example/v1/bridge?token=s3cret&x=1"),
            "wss://r.example/v1/bridge?\u2026");
  EXPECT_EQ(redact_url("wss://r.example/v1/bridge"), "wss://r.example/v1/bridge");
  EXPECT_EQ(redact_url("?"), "?\u2026");
  EXPECT_EQ(redact_url(relay_bridge::relay_bridge_url("https://r.example/p/?k=v")),
            "wss://r.example/p/v1/bridge?\u2026");
  EXPECT_EQ(public_url("abc.relay.test", 443), "https://abc.relay.test");
  EXPECT_EQ(public_url("abc.relay.test", 8443), "https://abc.relay.test:8443");
  EXPECT_EQ(public_url("abc.relay.test", 0), "https://abc.relay.test:0");
}

TEST(RelaySupport, ReconnectDelaysStayInTheirRanges) {
  struct Case {
    uint32_t attempt;
    std::chrono::milliseconds low, high;  // [low, high)
  };
  const Case cases[] = {{0, 125ms, 250ms},    {1, 250ms, 500ms},
                        {2, 500ms, 1000ms},   {3, 1000ms, 2000ms},
                        {4, 2000ms, 4000ms},  {5, 4000ms, 8000ms},
                        {40, 4000ms, 8000ms}, {4294967295u, 4000ms, 8000ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_delay(c.attempt, 0), c.low) << c.attempt;
    EXPECT_LT(reconnect_delay(c.attempt, 999), c.high) << c.attempt;
    for (int i = 0; i < 200; ++i) {
      auto d = reconnect_delay(c.attempt);
      EXPECT_GE(d, c.low);
      EXPECT_LT(d, c.high);
    }
  }
  // The draw is spread, not fixed.
  std::set<int64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(reconnect_delay(5).count());
  EXPECT_GT(seen.size(), 20u);
}

TEST(RelaySupport, LogLineCarriesTheAreaTimeAndOffset) {
  std::string line =
      tunnel_log_line("relay", std::chrono::system_clock::time_point(1767323045s), "connected");
  // "[tunnel relay 2026-01-02T03:04:05+00:00] connected" in UTC; the offset
  // is the local zone's.
  ASSERT_GT(line.size(), 40u);
  EXPECT_TRUE(line.starts_with("[tunnel relay 2026-01-0")) << line;
  EXPECT_TRUE(line.ends_with("] connected")) << line;
  const std::string offset = line.substr(line.find(']') - 6, 6);
  EXPECT_TRUE((offset[0] == '+' || offset[0] == '-') && offset[3] == ':') << line;
}

TEST(RelaySupport, AWakeIsTakenOnceAndACancelledWaitEndsAborted) {
  runtime::Runtime rt{{.threads = 1}};
  WakeSlot slot;
  // Put while nobody waits: kept, the newer reason in place of the older.
  slot.put(WakeReason::NetworkChanged);
  slot.put(WakeReason::Woke);
  EXPECT_EQ(rt.block_on(next_wake(slot)), WakeReason::Woke);
  // Put while one waits: that waiter takes it.
  std::promise<WakeReason> taken;
  asio::co_spawn(rt.executor(), next_wake(slot), [&taken](std::exception_ptr e, WakeReason r) {
    if (!e) taken.set_value(r);
  });
  slot.put(WakeReason::NetworkChanged);
  EXPECT_EQ(taken.get_future().get(), WakeReason::NetworkChanged);
  // A wait cancelled before any reason came ends with operation_aborted.
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(
      rt.executor(), next_wake(slot),
      asio::bind_cancellation_slot(
          cancel.slot(), [&ended](std::exception_ptr e, WakeReason) { ended.set_value(e); }));
  asio::post(rt.executor(), [&cancel] { cancel.emit(asio::cancellation_type::all); });
  auto error = ended.get_future().get();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace nolm::relay
