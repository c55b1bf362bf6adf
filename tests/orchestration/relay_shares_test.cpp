// Shares through the command-line request with the fake relay: a session's
// python http.server reached at its link, the same link again, a stop during
// the start, and a route wait that runs out.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "analytics/feature_usage.h"
#include "live_sessions_support.h"
#include "local_servers/share_port.h"
#include "relay/fake_relay_fixture.h"
#include "relay_bridge/share_table.h"
#include "request_server_support.h"
#include "shared/processes.h"
#include "support/loopback_ports.h"
#include "tunnel_client/tunnels.h"

namespace nolm::orchestration {
namespace {

using namespace std::chrono_literals;
using testing::run;

class RelaySharesTest : public testing::LiveSessionsTest {
 protected:
  void SetUp() override {
    relay.emplace(home() / "fake-relay");
    ASSERT_NE(relay->bridge, 0) << relay->output();
    http::set_extra_ca_file(relay->ca().string());
    configure(60s);
  }
  void TearDown() override {
    for (const auto& id : sessions) relay_bridge::stop_session_shares(id);
    // The stops withdraw their routes in the background: the last one
    // stops the tunnel.
    nolm::testing::eventually(
        [] {
          return tunnel_client::tunnel_status_slot("share")->get().first.state !=
                 tunnel_client::TunnelState::Connected;
        },
        60s);
    // Whatever is left (a warm-up, a route a failed test kept) ends here.
    run(tunnel_client::stop_tunnel("share"));
    for (auto& [id, pid] : agents) shared::kill_descendants(pid);
    for (auto& [id, pid] : agents) run(engine::close_session_agent(id));
    tunnel_client::configure_tunnels({});
    http::set_extra_ca_file("");
    relay.reset();
  }
  void configure(std::chrono::milliseconds route) {
    tunnel_client::TunnelSettings settings;
    settings.service = relay->url();
    settings.provision = 60s;
    settings.route = route;
    settings.times.challenge = 10s;
    settings.times.certificate_backoff = 300ms;
    settings.times.reconnect_base = 25ms;
    settings.times.reconnect_cap = 400ms;
    settings.netwatch.tick = 1h;
    settings.netwatch.notifier = [](int stop_fd, const relay::ChangeSignal&) -> Result<void> {
      pollfd p{stop_fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      return {};
    };
    tunnel_client::configure_tunnels(settings);
  }
  // A fault line, once the relay has taken it.
  void fault(const std::string& line) {
    size_t done = relay::e2e::count(relay->output(), "fault done");
    relay->send(line);
    ASSERT_TRUE(nolm::testing::eventually(
        [&] { return relay::e2e::count(relay->output(), "fault done") > done; }, 60s));
  }
  nlohmann::json ask(std::string cmd, nlohmann::json request) {
    return server_.ask(std::move(cmd), std::move(request));
  }
  nlohmann::json share(const std::string& id, const std::string& verb, uint16_t port = 0) {
    nlohmann::json action = {{"verb", verb}};
    if (verb != "list") action["port"] = port;
    return ask("share", {{"sessionId", id}, {"action", action}});
  }
  // A session whose fake agent runs `python3 -m http.server` on `port`, or on
  // one of the system's choosing (port 0, answered by the fake): a free port
  // chosen here could be taken by another test's server before python binds it.
  uint16_t serving_session(const std::string& id, uint16_t port = 0,
                           const std::string& address = "127.0.0.1") {
    auto agent = started(id);
    engine::TurnMessage message;
    message.text = "http " + std::to_string(port) + " " + address;
    EXPECT_TRUE(run(engine::begin_agent_turn(agent, message, sink())));
    EXPECT_TRUE(eventually([&] {
      for (const auto& shown : emitted("agent_event")) {
        const auto& payload = shown["payload"];
        if (payload["type"] != "assistant_text") continue;
        const std::string text = payload["text"];
        const auto at = text.find("serving on ");
        if (at == std::string::npos) continue;
        const int bound = std::atoi(text.c_str() + at + 11);
        if (bound <= 0 || (port != 0 && bound != port)) continue;
        port = static_cast<uint16_t>(bound);
        return true;
      }
      return false;
    }));
    EXPECT_TRUE(eventually([&] {
      auto guard = agent.turn->lock.try_lock();
      return guard && !agent.turn->state.running;
    }));
    agents.emplace_back(id, static_cast<uint32_t>(agent.child->pid()));
    sessions.push_back(id);
    put_in_slot(id, std::move(agent));
    return port;
  }
  // What a visitor of `link` gets, through the relay's public port.
  nolm::testing::CurlResult visit(const std::string& link) {
    std::string name = link.substr(8, link.rfind(':') - 8);
    return nolm::testing::curl(
        {"-sS", "--resolve", name + ":" + std::to_string(relay->public_port) + ":127.0.0.1",
         "--cacert", relay->ca().string(), link + "/"},
        home());
  }
  static size_t share_events(const analytics::UsageCapture& usage) {
    size_t n = 0;
    for (const auto& e : usage.events())
      n += e.name == "feature_used" && e.properties == R"({"feature":"share","via":"cli"})";
    return n;
  }

  testing::RequestServer server_{home(), sink()};
  std::optional<relay::e2e::FakeRelay> relay;
  std::vector<std::pair<std::string, uint32_t>> agents;
  std::vector<std::string> sessions;
};

TEST_F(RelaySharesTest, ASharedDevServerIsReachedAtItsLinkAndKeepsIt) {
  const uint16_t port = serving_session("web");
  analytics::UsageCapture usage;
  auto shared = share("web", "start", port);
  ASSERT_EQ(shared["status"], "shared") << shared.dump();
  ASSERT_EQ(shared["shares"].size(), 1u);
  const std::string link = shared["shares"][0]["url"];
  EXPECT_TRUE(
      std::regex_match(link, std::regex("https://[0-9a-f]{16}\\.[0-9a-f]{8}\\.relay\\.test:" +
                                        std::to_string(relay->public_port))))
      << link;
  auto page = visit(link);
  EXPECT_EQ(page.exit_code, 0) << page.out;
  EXPECT_NE(page.out.find("Directory listing"), std::string::npos) << page.out;

  // Again: the same link, no second route, no second event.
  auto again = share("web", "start", port);
  EXPECT_EQ(again, shared);
  EXPECT_EQ(share_events(usage), 1u);
  EXPECT_EQ(share("web", "list"), shared);
  EXPECT_EQ(share("elsewhere", "list"),
            (nlohmann::json{{"status", "shared"}, {"shares", nlohmann::json::array()}}));

  // Stopped and shared again: the same link.
  EXPECT_EQ(share("web", "stop", port),
            (nlohmann::json{{"status", "shared"}, {"shares", nlohmann::json::array()}}));
  auto back = share("web", "start", port);
  ASSERT_EQ(back["status"], "shared") << back.dump();
  EXPECT_EQ(back["shares"][0]["url"], link);
  EXPECT_EQ(visit(link).exit_code, 0);
  EXPECT_EQ(share_events(usage), 2u);
}

TEST_F(RelaySharesTest, TheSamePortInTwoSessionsIsTwoShares) {
  const uint16_t port = serving_session("one");
  serving_session("two", port, "127.0.0.2");
  auto first = share("one", "start", port);
  auto second = share("two", "start", port);
  ASSERT_EQ(first["status"], "shared") << first.dump();
  ASSERT_EQ(second["status"], "shared") << second.dump();
  EXPECT_NE(first["shares"][0]["url"], second["shares"][0]["url"]);
  EXPECT_EQ(share("one", "list"), first);
  EXPECT_EQ(share("two", "list"), second);
}

TEST_F(RelaySharesTest, AStopDuringTheStartLeavesNeitherEntryNorRoute) {
  const uint16_t port = serving_session("web");
  // Certificates refused a few times: the start waits in its provisioning.
  fault(R"({"mode": {"certificate_errors": 5}})");
  nlohmann::json answer;
  std::thread start([&] { answer = share("web", "start", port); });
  ASSERT_TRUE(nolm::testing::eventually(
      [&] { return relay->output().find("\"type\": \"certify\"") != std::string::npos; }, 60s));
  EXPECT_EQ(share("web", "stop", port)["shares"], nlohmann::json::array());
  start.join();
  EXPECT_EQ(answer, (nlohmann::json{{"status", "error"},
                                    {"message", "sharing was stopped before the link was ready"}}));
  EXPECT_TRUE(relay_bridge::session_shares("web").empty());
  // Its route was the only one: the tunnel stopped with it.
  EXPECT_TRUE(nolm::testing::eventually(
      [] {
        return tunnel_client::tunnel_status_slot("share")->get().first.state ==
               tunnel_client::TunnelState::Stopped;
      },
      60s));
}

TEST_F(RelaySharesTest, ARouteWaitThatRunsOutFailsAndALaterStartSucceeds) {
  const uint16_t port = serving_session("web");
  run(tunnel_client::warm_tunnel("share"));
  ASSERT_TRUE(run(tunnel_client::tunnel_provisioned("share")));
  // The relay refuses every attach for now (not finally): no route comes up.
  fault(
      R"({"mode": {"attach_errors": [["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"]]}})");
  configure(1500ms);  // the scaled 90 s; the refusals outlast it many times over
  auto failed = share("web", "start", port);
  EXPECT_EQ(failed,
            (nlohmann::json{{"status", "error"},
                            {"message", "the relay did not attach the link in 1.5s; try again"}}));
  EXPECT_TRUE(relay_bridge::session_shares("web").empty());
  fault(R"({"mode": {"attach_errors": []}})");
  configure(60s);
  auto shared = share("web", "start", port);
  ASSERT_EQ(shared["status"], "shared") << shared.dump();
  EXPECT_EQ(visit(shared["shares"][0]["url"]).exit_code, 0);
}

TEST_F(RelaySharesTest, AProgramThatTookThePortAfterTheDevServerIsNotReached) {
  local_servers::configure_share_port({.served_fresh = std::chrono::milliseconds(0)});
  const uint16_t port = serving_session("web");
  auto made = share("web", "start", port);
  ASSERT_EQ(made["status"], "shared") << made.dump();
  const std::string link = made["shares"][0]["url"];
  ASSERT_EQ(visit(link).exit_code, 0);
  // The dev server ends (the agent stays); another program takes its port.
  for (auto& [id, pid] : agents) shared::kill_descendants(pid);
  ASSERT_TRUE(eventually([&] { return !nolm::testing::loopback_accepts(port); }));
  const int fd = nolm::testing::listen_on_loopback(port);
  ASSERT_GE(fd, 0);
  std::thread taker([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntaken";
    [[maybe_unused]] auto n = ::write(c, kAnswer, sizeof kAnswer - 1);
    ::close(c);
  });
  auto taken = visit(link);
  EXPECT_NE(taken.exit_code, 0) << taken.out;
  EXPECT_EQ(taken.out.find("taken"), std::string::npos) << taken.out;
  ::shutdown(fd, SHUT_RDWR);
  taker.join();
  ::close(fd);
  local_servers::configure_share_port({});
}

}  // namespace
}  // namespace nolm::orchestration
