// The relay client's connection, handshake and liveness against the fake
// relay (tests/relay/fake_relay_fixture.h).

#include "relay/fake_relay_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace nolm::relay::e2e {
namespace {

using namespace std::chrono_literals;
using nolm::testing::slurp;

// Every value a status watch takes until it closes.
struct SeenStatuses {
  std::mutex lock;  // guards the fields below
  std::vector<RelayStatus> values;
  bool closed = false;
};

asio::awaitable<void> record_statuses(std::shared_ptr<StatusWatch> status,
                                      std::shared_ptr<SeenStatuses> seen) {
  while (true) {
    auto [value, version] = status->get();
    {
      std::lock_guard guard(seen->lock);
      seen->values.push_back(value);
    }
    if (!co_await status->changed(version)) break;
  }
  std::lock_guard guard(seen->lock);
  seen->closed = status->closed();
}

TEST_F(RelayClientE2E, AttachesAsksForACertificateAndServesVisitors) {
  start_relay();
  start_server();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  ASSERT_TRUE(logged("asking the relay for a certificate")) << log();
  std::string address = wait_address();
  EXPECT_EQ(address, "https://" + host() + ":" + std::to_string(relay->public_port));
  EXPECT_TRUE(logged("certificate installed, expires ")) << log();
  EXPECT_TRUE(std::filesystem::exists(home / "relay" / "cert.pem"));
  auto got = visit("/");
  EXPECT_NE(got.out, "000") << got.exit_code << log();
  EXPECT_TRUE(logged("visitor 1 from 127.0.0.1:")) << log();
  // The relay saw the signed attach and a request naming its host.
  std::string seen = relay->output();
  EXPECT_NE(seen.find(R"("type": "attach", "protocol": 1)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("version": "0.38.1")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("type": "certify")"), std::string::npos) << seen;
  // The relay's address and its query stay out of the log's connect line.
  EXPECT_TRUE(logged("connecting to wss://localhost:" + std::to_string(relay->bridge) +
                     "/v1/bridge, attempt 0"))
      << log();
}

TEST_F(RelayClientE2E, VisitorsAreRefusedUntilACertificateComes) {
  start_relay();
  relay->send(R"({"mode": {"certificate": "error"}})");
  run(client());
  ASSERT_TRUE(logged("no certificate: refused; asking again in 0.3s")) << log();
  auto [s, v] = status->get();
  EXPECT_EQ(s.state, RelayState::Attached);
  EXPECT_FALSE(s.address);
  EXPECT_EQ(s.message.value_or(""), "no certificate: refused");
  // Three refusals: the waits double.
  ASSERT_TRUE(logged("asking again in 1.2s")) << log();
  EXPECT_TRUE(logged("asking again in 0.6s")) << log();
  auto got = visit("/");
  EXPECT_EQ(got.out, "000");
  EXPECT_TRUE(eventually(
      [&] {
        return relay->output().find(R"("reason": "no certificate yet")") != std::string::npos;
      },
      60s))
      << relay->output();
}

// An installed certificate sets the address and leaves the message of the
// refusal before it as it was.
TEST_F(RelayClientE2E, AnInstalledCertificateKeepsTheStatusMessage) {
  start_relay();
  relay->send(R"({"mode": {"certificate_errors": 1}})");
  run(client());
  std::string address = wait_address();
  EXPECT_EQ(address, "https://" + host() + ":" + std::to_string(relay->public_port));
  ASSERT_TRUE(logged("no certificate: try later; asking again in 0.3s")) << log();
  auto [s, v] = status->get();
  EXPECT_EQ(s.state, RelayState::Attached);
  EXPECT_EQ(s.message.value_or(""), "no certificate: try later");
}

TEST_F(RelayClientE2E, RefusedAttachIsRetriedUnlessFinal) {
  start_relay();
  relay->send(R"({"mode": {"attach_errors": [["busy", "try later"], ["not_allowed", "banned"]]}})");
  run(client());
  ASSERT_TRUE(logged("stopped: not_allowed: banned")) << log();
  EXPECT_TRUE(logged("dropped after 0s: busy: try later; reconnecting in ")) << log();
  auto [s, v] = status->get();
  EXPECT_EQ(s.state, RelayState::Stopped);
  EXPECT_EQ(s.message.value_or(""), "not_allowed: banned");
  std::this_thread::sleep_for(300ms);  // nothing follows a final refusal
  EXPECT_EQ(count(log(), "connecting to "), 2u) << log();
}

// A drop keeps the address and no attempt publishes a state of its own; a
// stop from outside leaves the last status and closes the watch.
TEST_F(RelayClientE2E, ADropKeepsTheAddressAndAStopFromOutsideKeepsTheLastStatus) {
  start_relay();
  RelayContext c = client();
  auto stop = c.stop;
  run(std::move(c));
  const std::string address = wait_address();
  ASSERT_FALSE(address.empty()) << log();
  auto seen = std::make_shared<SeenStatuses>();
  runtime.spawn(record_statuses(status, seen));
  // The next attempt waits out its challenge (1.5 s) with nothing published.
  relay->send(R"({"mode": {"challenge": "skip"}})");
  relay->send(R"({"drop": true})");
  ASSERT_TRUE(eventually([&] {
    auto [s, v] = status->get();
    return s.state == RelayState::Retrying && s.message == "challenge timed out";
  })) << log();
  stop->stop();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(seen->lock);
    return seen->closed;
  }));
  std::lock_guard guard(seen->lock);
  ASSERT_GE(seen->values.size(), 2u);
  for (const RelayStatus& value : seen->values) {
    EXPECT_NE(value.state, RelayState::Starting);
    EXPECT_EQ(value.address, address);
  }
  EXPECT_EQ(seen->values.back().state, RelayState::Retrying);
  EXPECT_EQ(status->get().first.state, RelayState::Retrying);
  EXPECT_EQ(log().find("stopped"), std::string::npos) << log();
}

TEST_F(RelayClientE2E, HandshakeFaults) {
  start_relay();
  // A binary frame and a ping before the challenge are skipped.
  relay->send(R"({"mode": {"challenge": "noise"}})");
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  // No challenge at all: the attempt gives up after its limit.
  relay->send(R"({"mode": {"challenge": "skip"}})");
  relay->send(R"({"drop": true})");
  ASSERT_TRUE(logged("challenge timed out")) << log();
  relay->send(R"({"mode": {"challenge": "normal"}})");
  ASSERT_TRUE(logged("connected as machine-", 2)) << log();
}

TEST_F(RelayClientE2E, BridgeCertificateForAnotherNameIsRefused) {
  start_relay({"FAKE_RELAY_BRIDGE_NAME=other.test"});
  run(client());
  ASSERT_TRUE(logged("connect: ")) << log();
  EXPECT_EQ(log().find("connected as"), std::string::npos);
}

TEST_F(RelayClientE2E, EndingsAndReconnects) {
  start_relay();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  relay->send(R"({"drain": "moving"})");
  ASSERT_TRUE(logged("relay drained: moving; reconnecting in 0ms")) << log();
  ASSERT_TRUE(logged("connected as machine-", 2)) << log();
  relay->send(R"({"close": {"code": 1001, "reason": "bye"}})");
  ASSERT_TRUE(logged("closed by relay: bye (1001); reconnecting in ")) << log();
  ASSERT_TRUE(logged("connected as machine-", 3)) << log();
  relay->send(R"({"close": {}})");  // no code, no reason
  ASSERT_TRUE(logged("s: closed by relay: ; reconnecting in ")) << log();
  ASSERT_TRUE(logged("connected as machine-", 4)) << log();
  // A frame for no stream is dropped; a message past 1 MiB ends the link.
  relay->send(R"({"frame": {"conn": 77, "size": 300000}})");
  relay->send(R"({"message": 1100000})");
  ASSERT_TRUE(logged("read: ")) << log();
  ASSERT_TRUE(logged("connected as machine-", 5)) << log();
  // Silence: nothing at all comes back, not even pongs.
  relay->send(R"({"silent": true})");
  ASSERT_TRUE(logged("relay silent 3s")) << log();
  ASSERT_TRUE(logged("connected as machine-", 6)) << log();
  // A network change with no answer after the probe; the relay goes silent
  // first, or it may still answer the probe's ping.
  relay->send(R"({"silent": true})");
  ASSERT_TRUE(eventually([&] { return count(relay->output(), R"("fault": "silent")") >= 2; }, 60s))
      << relay->output();
  wake->put(WakeReason::NetworkChanged);
  ASSERT_TRUE(logged("the network changed, probing the bridge")) << log();
  ASSERT_TRUE(logged("no answer 1s after the network changed")) << log();
  // Attempts count up while connections stay short.
  EXPECT_TRUE(logged("attempt 4")) << log();
}

// The wait before asking again for a certificate keeps growing across a
// reconnect, and starts over once a certificate comes.
TEST_F(RelayClientE2E, CertificateRetriesBackOffAcrossReconnects) {
  // The waits logged after the n-th attach.
  auto waits_after = [&](size_t attach) {
    const std::string text = log();
    size_t at = 0;
    for (size_t i = 0; i < attach; ++i) at = text.find("connected as machine-", at) + 1;
    std::vector<double> out;
    const std::regex wait(R"(asking again in ([0-9.]+)s)");
    for (std::sregex_iterator it(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), wait),
         end;
         it != end; ++it)
      out.push_back(std::stod((*it)[1]));
    return out;
  };
  start_relay();
  relay->send(R"({"mode": {"certificate": "error"}})");
  run(client());
  ASSERT_TRUE(logged("asking again in 0.6s")) << log();
  relay->send(R"({"drop": true})");
  ASSERT_TRUE(logged("connected as machine-", 2)) << log();
  ASSERT_TRUE(eventually([&] { return !waits_after(2).empty(); }, 60s)) << log();
  EXPECT_GT(waits_after(2)[0], 0.6) << log();

  // A certificate that is due soon comes: the next refusal waits the first
  // wait again.
  relay->send(R"({"mode": {"certificate": "due"}})");
  ASSERT_TRUE(logged("certificate installed, expires ")) << log();
  relay->send(R"({"mode": {"certificate_errors": 1}})");
  relay->send(R"({"drop": true})");
  ASSERT_TRUE(logged("connected as machine-", 3)) << log();
  ASSERT_TRUE(logged("no certificate: try later; asking again in ")) << log();
  EXPECT_EQ(waits_after(3).at(0), 0.3) << log();
}

// A probe's deadline stands in for the silence limit: with a probe longer
// than the limit, a relay that goes silent after a network change has the
// probe's whole time.
TEST_F(RelayClientE2E, APendingProbeOutlastsTheSilenceLimit) {
  start_relay();
  RelayContext c = client();
  // The last pong comes at most a ping (1 s) before the relay goes silent:
  // 3 s are left to put the probe before the silence limit would pass.
  c.times.silence = 4s;
  c.times.probe = 8s;
  run(std::move(c));
  ASSERT_TRUE(logged("connected as machine-")) << log();
  relay->send(R"({"silent": true})");
  ASSERT_TRUE(eventually(
      [&] { return relay->output().find(R"("fault": "silent")") != std::string::npos; }, 60s));
  wake->put(WakeReason::NetworkChanged);
  ASSERT_TRUE(logged("no answer 8s after the network changed")) << log();
  EXPECT_EQ(log().find("relay silent"), std::string::npos) << log();
}

// An attempt lasts from before its connect: one that spends its connect
// limit on a bridge that takes the connection and never answers counts as
// lasting, so the attempts start again from the first.
TEST_F(RelayClientE2E, AnAttemptLastsFromBeforeItsConnect) {
  start_relay();
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(mute, 16), 0);  // never accepted: the kernel completes the connects
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &size), 0);
  RelayContext c = client();
  c.relay = "wss://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  c.times.connect = 1500ms;
  c.times.lasting = 1s;  // under the connect limit
  run(std::move(c));
  ASSERT_TRUE(logged("s: connect timed out", 2)) << log();
  EXPECT_EQ(log().find("dropped after 0s"), std::string::npos) << log();
  EXPECT_EQ(log().find(", attempt 2"), std::string::npos) << log();
  ::close(mute);
}

// Five quick failures wait longer each time; a connection that lasted
// counts as a fresh start.
TEST_F(RelayClientE2E, ReconnectDelaysGrowAndALastingConnectionStartsAgain) {
  start_relay();
  relay->send(
      R"({"mode": {"attach_errors": [["busy", "1"], ["busy", "2"], ["busy", "3"], ["busy", "4"], ["busy", "5"]]}})");
  RelayContext c = client();
  c.times.lasting = 1500ms;
  run(std::move(c));
  ASSERT_TRUE(logged("connected as machine-")) << log();
  EXPECT_TRUE(logged("connecting to wss://localhost:" + std::to_string(relay->bridge) +
                     "/v1/bridge, attempt 5"))
      << log();
  // Lasting past the limit, then dropped.
  std::this_thread::sleep_for(2s);
  relay->send(R"({"drop": true})");
  ASSERT_TRUE(logged(", attempt 1", 2)) << log();
  std::vector<int> delays;
  std::string text = log();
  std::regex delay(R"(reconnecting in (\d+)ms)");
  for (std::sregex_iterator it(text.begin(), text.end(), delay), end; it != end; ++it)
    delays.push_back(std::stoi((*it)[1]));
  ASSERT_EQ(delays.size(), 6u) << text;
  // Half the base to just under it: 25 ms doubled each attempt; the last
  // again from attempt 0.
  const int base[] = {25, 50, 100, 200, 400, 25};
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], base[i] / 2) << i << "\n" << text;
    EXPECT_LT(delays[i], base[i]) << i << "\n" << text;
  }
}

// The silence limit is the fixture's 3 s; a window of 4 s, more than one
// limit, shows the link kept alive without waiting out several.
TEST_F(RelayClientE2E, KeepsAliveWhileTheRelayAnswersPings) {
  start_relay();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  // A silence limit passes; the pongs to the client's pings keep it alive.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(log().find("relay silent"), std::string::npos) << log();
  wake->put(WakeReason::Woke);
  ASSERT_TRUE(logged("woke from sleep, probing the bridge")) << log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(log().find("no answer"), std::string::npos) << log();
}

// No pongs at all, but a message now and then inside the limit.
TEST_F(RelayClientE2E, KeptAliveByMessagesAlone) {
  start_relay();
  run(client());
  ASSERT_TRUE(logged("connected as machine-")) << log();
  relay->send(R"({"chatter": 2})");
  relay->send(R"({"silent": true})");
  ASSERT_TRUE(eventually(
      [&] { return relay->output().find(R"("fault": "silent")") != std::string::npos; }, 60s));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(log().find("relay silent"), std::string::npos) << log();
  EXPECT_EQ(count(log(), "connected as machine-"), 1u) << log();
}

TEST_F(RelayClientE2E, UnreadableIdentityStopsTheClient) {
  std::ofstream(home / "relay" / "identity.pk8") << "garbage";
  start_relay();
  run(client());
  ASSERT_TRUE(logged("could not start: identity.pk8: ")) << log();
  ASSERT_TRUE(eventually([&] { return status->get().first.state == RelayState::Stopped; }, 60s));
  EXPECT_EQ(slurp(home / "relay" / "identity.pk8"), "garbage");
}

}  // namespace
}  // namespace nolm::relay::e2e
