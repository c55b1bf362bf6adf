// Tunnels over the fake relay: provisioning into the "tunnels" folder,
// routes by label, the slot's stop with its last route, the event lines and
// the reconnect rule.

#include "tunnel_client/tunnels.h"

#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "relay/fake_relay_fixture.h"
#include "relay/support.h"
#include "store/data_dir.h"

namespace nolm::tunnel_client {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;
using relay::e2e::count;
using relay::e2e::FakeRelay;
namespace asio = boost::asio;

TEST(TunnelNames, ServiceKeyHashesIdentityZeroAndName) {
  // sha256("a\0b") = 0x7c0b... first 8 bytes.
  EXPECT_EQ(route_label("a", "b"),
            nolm::testing::run_text("printf 'a\\0b' | sha256sum").substr(0, 16));
  EXPECT_NE(route_label("a", "b"), route_label("a", "c"));
  EXPECT_NE(route_label("a", "b"), route_label("b", "b"));
  EXPECT_NE(route_label("ab", ""), route_label("a", "b"));
  EXPECT_EQ(route_label("x", "y").size(), 16u);
}

TEST(TunnelNames, UnusedFolderRemovedUnlessItHoldsState) {
  nolm::testing::TempDir dir;
  struct Case {
    const char* kept;  // file left in the folder besides "identity.pk8"
    bool removed;
  };
  const Case cases[] = {{nullptr, true}, {"tunnel.json", false}, {"certificate.pem", false}};
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir / "share");
    nolm::testing::write_file(dir / "share" / "identity.pk8", "key");
    if (c.kept) nolm::testing::write_file(dir / "share" / c.kept, "x");
    discard_unfinished_tunnel(dir.path(), "share");
    EXPECT_EQ(!std::filesystem::exists(dir / "share"), c.removed) << (c.kept ? c.kept : "none");
    std::filesystem::remove_all(dir / "share");
  }
  discard_unfinished_tunnel(dir.path(), "missing");  // nothing to do
}

TEST(TunnelNames, EventLines) {
  using namespace relay::link_event;
  EXPECT_EQ(tunnel_event_text(Connecting{3}), "connecting to the relay, attempt 3");
  EXPECT_EQ(tunnel_event_text(Connected{"s1", {"https://a", "https://b"}}),
            "connected, session s1, serving https://a https://b");
  EXPECT_EQ(tunnel_event_text(Connected{"s1", {}}), "connected, session s1, serving ");
  EXPECT_EQ(tunnel_event_text(Dropped{"eof"}), "dropped: eof");
  EXPECT_EQ(tunnel_event_text(Reconnecting{250, 2}), "reconnecting in 250ms, attempt 2");
  EXPECT_EQ(tunnel_event_text(VisitorArrived{7, "1.2.3.4:5"}), "visitor 7 from 1.2.3.4:5");
  EXPECT_EQ(tunnel_event_text(VisitorClosed{7, "copy: reset"}), "visitor 7 closed: copy: reset");
  EXPECT_EQ(tunnel_event_text(VisitorClosed{7, std::nullopt}), std::nullopt);
  EXPECT_EQ(tunnel_event_text(CertificateRenewed{"May 1"}), "certificate renewed, expires May 1");
  EXPECT_EQ(tunnel_event_text(Stopped{"not_allowed: no"}), "stopped: not_allowed: no");
  EXPECT_EQ(tunnel_event_text(Stopped{}), "stopped: closed");
}

// A route's wait ends with the tunnel's stop: its reason after ": ", empty
// when it gave none; a feed that ends has no reason to give.
TEST(TunnelNames, AStoppedTunnelEndsTheRouteWait) {
  struct Case {
    std::optional<std::string> reason;
    bool feed_ends;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{"not_allowed: no", false, "the tunnel stopped: not_allowed: no"},
                         {std::nullopt, false, "the tunnel stopped: "},
                         {std::nullopt, true, "the tunnel stopped"}}) {
    StatusWatch slot;
    if (c.feed_ends) {
      slot.close();
    } else {
      slot.set({.state = TunnelState::Stopped, .reason = c.reason});
    }
    auto waited = runtime::Runtime::global().block_on(wait_route_attached(slot, "label"));
    ASSERT_FALSE(waited) << c.error;
    EXPECT_EQ(waited.error(), c.error);
  }
}

TEST(TunnelNames, OnlyRemoteSelectsTheRemoteSlot) {
  EXPECT_NE(tunnel_status_slot("remote"), tunnel_status_slot("share"));
  EXPECT_EQ(tunnel_status_slot("share"), tunnel_status_slot("anything"));
  EXPECT_EQ(tunnel_status_slot("share"), tunnel_status_slot("Remote"));
  EXPECT_EQ(tunnel_status_slot("share"), tunnel_status_slot("remote "));
}

TEST(TunnelNames, TheServiceIsTheFirstRelayAddressConfigured) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv home_env("NOLM_HOME", home.path().c_str());
  store::forget_data_dir_for_tests();
  configure_tunnels({});
  const std::string built_in(relay::built_in_relay());
  struct Case {
    const char* name;
    const char* env;                  // NOLM_RELAY, none when unset
    std::optional<std::string> file;  // "relay-url"
    std::string service;
  } cases[] = {
      {"the variable", "wss://env.example", "wss://file.example", "wss://env.example"},
      {"a blank variable falls to the file", " ", "wss://file.example\n", "wss://file.example"},
      {"the tunnel word names no address: the file's", "Tunnel", "wss://file.example",
       "wss://file.example"},
      {"the word in the file: the variable's", "wss://env.example", "TUNNEL\n",
       "wss://env.example"},
      {"the word alone: the built-in relay", nullptr, "tunnel\n", built_in},
      {"the word twice: the built-in relay", "tunnel", "tunnel", built_in},
      {"nothing: the built-in relay", nullptr, std::nullopt, built_in},
  };
  for (const auto& c : cases) {
    nolm::testing::ScopedEnv env("NOLM_RELAY", c.env);
    std::filesystem::remove(home / "relay-url");
    if (c.file) nolm::testing::write_file(home / "relay-url", *c.file);
    auto client = runtime::Runtime::global().block_on(tunnel_client());
    if (c.service.empty()) {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error(), "this build has no relay address: set NOLM_RELAY or relay-url");
    } else {
      ASSERT_TRUE(client) << c.name << ": " << client.error();
      EXPECT_EQ(client->service, c.service) << c.name;
    }
  }
  store::forget_data_dir_for_tests();
}

// A local service that answers every connection with one fixed HTTP answer
// naming itself.
class FixedAnswer {
 public:
  explicit FixedAnswer(std::string name) : name_(std::move(name)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      while (true) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        char buffer[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          size_t n = socket.read_some(asio::buffer(buffer), ec);
          if (ec) break;
          head.append(buffer, n);
        }
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
                             "\r\nConnection: close\r\n\r\n" + name_;
        asio::write(socket, asio::buffer(answer), ec);
      }
    });
  }
  ~FixedAnswer() {
    // A blocking accept is woken by a shutdown, not by a close.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string target() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  std::string name_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

class TunnelsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NOLM_HOME", home.c_str(), 1);
    store::forget_data_dir_for_tests();
    relay.emplace(scratch / "fake");
    ASSERT_NE(relay->bridge, 0) << relay->output();
    http::set_extra_ca_file(relay->ca().string());
    TunnelSettings settings;
    settings.service = relay->url();
    settings.provision = 60s;
    settings.route = 60s;
    settings.times.challenge = 10s;
    settings.times.certificate_backoff = 300ms;
    settings.times.reconnect_base = 25ms;
    settings.times.reconnect_cap = 800ms;
    settings.netwatch.tick = 1h;  // the watcher's own tests cover it
    settings.netwatch.notifier = [](int stop_fd, const relay::ChangeSignal&) -> Result<void> {
      pollfd p{stop_fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      return {};
    };
    configure_tunnels(settings);
  }
  void TearDown() override {
    // Whatever a test left running is stopped here, before its relay goes.
    run(stop_tunnel("share"));
    relay.reset();
    http::set_extra_ca_file("");
    ::unsetenv("NOLM_HOME");
    store::forget_data_dir_for_tests();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::Runtime::global().block_on(std::move(task));
  }
  Result<std::string> open(const std::string& key, const std::string& target) {
    opened.push_back(key);
    return run(open_tunnel_route("share", key, target));
  }
  std::string log() { return nolm::testing::slurp(log_file); }
  bool logged(const std::string& part, size_t times = 1) {
    return eventually([&] { return count(log(), part) >= times; }, 60s);
  }
  // The body of a visit to `link`, or curl's failure.
  std::string visit(const std::string& link) {
    std::string name = link.substr(8, link.rfind(':') - 8);
    auto result = nolm::testing::curl(
        {"-sS", "--resolve", name + ":" + std::to_string(relay->public_port) + ":127.0.0.1",
         "--cacert", relay->ca().string(), link + "/"},
        scratch);
    return result.exit_code == 0 ? result.out : "curl " + std::to_string(result.exit_code);
  }
  std::filesystem::path folder() { return home / "tunnels" / "share"; }

  nolm::testing::TempDir scratch_dir;
  std::filesystem::path scratch = scratch_dir.path();
  std::filesystem::path home = scratch / "home";
  std::filesystem::path log_file = scratch / "tunnel.log";
  relay::e2e::StderrToFile capture{log_file};
  std::optional<FakeRelay> relay;
  std::vector<std::string> opened;
};

TEST_F(TunnelsE2E, WarmProvisionsOnceAndLeavesACompleteIdentity) {
  EXPECT_FALSE(run(tunnel_provisioned("share")));
  run(warm_tunnel("share"));
  EXPECT_TRUE(logged("] provisioned")) << log();
  EXPECT_TRUE(run(tunnel_provisioned("share")));
  struct stat st {};
  ASSERT_EQ(::stat((home / "tunnels").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder() / "tunnel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto registration = nlohmann::json::parse(nolm::testing::slurp(folder() / "tunnel.json"));
  EXPECT_EQ(registration["token"].get<std::string>().size(), 64u);
  EXPECT_TRUE(registration["hostname"].get<std::string>().ends_with(".relay.test"));
  // The token is never logged.
  EXPECT_EQ(log().find(registration["token"].get<std::string>()), std::string::npos);
  // A complete identity: the next warm says nothing.
  run(warm_tunnel("share"));
  EXPECT_EQ(count(log(), "] provisioned"), 1u);
  EXPECT_EQ(count(log(), "could not warm"), 0u);
  // Incomplete (the certificate gone): provisioned again from the same keys.
  std::filesystem::remove(folder() / "certificate.pem");
  EXPECT_FALSE(run(tunnel_provisioned("share")));
  run(warm_tunnel("share"));
  EXPECT_TRUE(logged("] provisioned", 2)) << log();
  auto again = nlohmann::json::parse(nolm::testing::slurp(folder() / "tunnel.json"));
  EXPECT_EQ(again, registration);
}

TEST_F(TunnelsE2E, ProvisionOutOfTimeLeavesNoFolder) {
  relay->send(R"({"mode": {"certificate": "never"}})");
  ASSERT_TRUE(
      eventually([&] { return relay->output().find("fault done") != std::string::npos; }, 60s));
  TunnelSettings settings;
  settings.service = relay->url();
  settings.provision = 1500ms;  // the relay never answers; the margin is the whole limit
  configure_tunnels(settings);
  auto link = open("s1:3000", "127.0.0.1:1");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(),
            "the relay did not issue the tunnel's certificate in 0.025 minutes; try again");
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_FALSE(run(tunnel_provisioned("share")));
}

TEST_F(TunnelsE2E, RoutesReachTheirTargetsAndTheLastCloseStopsTheTunnel) {
  FixedAnswer one("one"), two("two");
  auto first = open("s1:3000", one.target());
  ASSERT_TRUE(first) << first.error() << log();
  EXPECT_TRUE(first->starts_with(
      "https://" +
      route_label(nlohmann::json::parse(nolm::testing::slurp(folder() / "tunnel.json"))["token"]
                      .get<std::string>(),
                  "s1:3000") +
      "."))
      << *first;
  EXPECT_EQ(visit(*first), "one");
  // The same key again: the same link, its route now at the second target.
  auto same = open("s1:3000", two.target());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(visit(*first), "two");
  // Another key: another label under the same host.
  auto other = open("s2:3000", one.target());
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*other, *first);
  EXPECT_EQ(other->substr(other->find('.')), first->substr(first->find('.')));
  EXPECT_EQ(visit(*other), "one");
  // A label with no route is refused.
  std::string unknown = "https://0000000000000000" + first->substr(first->find('.'));
  EXPECT_TRUE(visit(unknown).starts_with("curl ")) << visit(unknown);

  // An expected target that no longer matches keeps the route.
  run(close_tunnel_route("share", "s1:3000", one.target()));
  EXPECT_EQ(visit(*first), "two");
  run(close_tunnel_route("share", "s1:3000", two.target()));
  EXPECT_TRUE(visit(*first).starts_with("curl "));
  EXPECT_EQ(visit(*other), "one");
  run(close_tunnel_route("share", "nothing", std::nullopt));  // no such route: nothing
  EXPECT_EQ(count(log(), "[tunnel share"), count(log(), "[tunnel share"));
  run(close_tunnel_route("share", "s2:3000", std::nullopt));
  EXPECT_TRUE(logged("] stopped: closed")) << log();
  EXPECT_EQ(tunnel_status_slot("share")->get().first.state, TunnelState::Stopped);
  EXPECT_TRUE(logged("] connecting to the relay, attempt 0")) << log();
  EXPECT_TRUE(logged("] connected, session machine-")) << log();

  // The next open starts from the saved identity: the same link, no new
  // provisioning.
  auto bridges = count(relay->output(), "certificate sent");
  auto back = open("s1:3000", one.target());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *first);
  EXPECT_EQ(visit(*back), "one");
  EXPECT_EQ(count(relay->output(), "certificate sent"), bridges);
  run(close_tunnel_route("share", "s1:3000", std::nullopt));
  run(close_tunnel_route("share", "nothing", std::nullopt));  // on an empty slot: nothing
}

// The shutdown's stop: a running tunnel ends, its links go; a slot that
// never started is left as it was.
TEST_F(TunnelsE2E, StoppingTheStartedTunnelsEndsTheRunningOneAndItsLinks) {
  FixedAnswer one("one");
  auto link = open("s1:3000", one.target());
  ASSERT_TRUE(link) << link.error() << log();
  EXPECT_EQ(visit(*link), "one");
  run(stop_started_tunnels());
  EXPECT_EQ(tunnel_status_slot("share")->get().first.state, TunnelState::Stopped);
  EXPECT_TRUE(visit(*link).starts_with("curl ")) << visit(*link);
  EXPECT_TRUE(logged("] stopped")) << log();
  // Nothing left to stop: a second call does nothing.
  run(stop_started_tunnels());
  EXPECT_EQ(tunnel_status_slot("share")->get().first.state, TunnelState::Stopped);
}

TEST_F(TunnelsE2E, AWakeReconnectsAConnectedTunnelAndANetworkChangeDoesNot) {
  FixedAnswer one("one");
  auto link = open("s1:3000", one.target());
  ASSERT_TRUE(link) << link.error();
  run(reconnect_tunnel_kind("share", relay::NetChange::NetworkChanged));
  run(reconnect_tunnel_kind("remote", relay::NetChange::Woke));  // nothing runs there
  EXPECT_EQ(count(log(), "reconnecting now"), 0u);
  auto attached = count(relay->output(), "\"event\": \"attached\"");
  run(reconnect_tunnel_kind("share", relay::NetChange::Woke));
  EXPECT_EQ(count(log(), "[tunnel share"), count(log(), "[tunnel share"));
  EXPECT_TRUE(logged("] woke from sleep, reconnecting now")) << log();
  ASSERT_TRUE(eventually(
      [&] { return count(relay->output(), "\"event\": \"attached\"") > attached; }, 60s));
  // The route goes on through the new connection.
  ASSERT_TRUE(eventually([&] { return visit(*link) == "one"; }, 60s)) << log();
  run(close_tunnel_route("share", "s1:3000", std::nullopt));
}

TEST_F(TunnelsE2E, AStopEndsAProvisioningInFlightAndTheNextOpenStartsAfresh) {
  // The relay withholds its challenge: the warm-up waits in provisioning
  // (its limit is a minute).
  relay->send(R"({"mode": {"challenge": "skip"}})");
  std::atomic<bool> warmed{false};
  asio::co_spawn(
      runtime::Runtime::global().executor(),
      [&]() -> asio::awaitable<void> {
        co_await warm_tunnel("share");
        warmed = true;
      },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return count(relay->output(), "\"event\": \"bridge\"") > 0; }, 60s))
      << log();
  const auto started = std::chrono::steady_clock::now();
  run(stop_tunnel("share"));
  ASSERT_TRUE(eventually([&] { return warmed.load(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // half the provision limit
  EXPECT_TRUE(logged("] could not warm: could not set up the tunnel: stopped")) << log();
  EXPECT_FALSE(run(tunnel_provisioned("share")));

  // A caller's own stop ends only its warm-up the same way.
  auto cancel = std::make_shared<relay::StopSwitch>();
  warmed = false;
  asio::co_spawn(
      runtime::Runtime::global().executor(),
      [&]() -> asio::awaitable<void> {
        co_await warm_tunnel("share", cancel);
        warmed = true;
      },
      asio::detached);
  const size_t bridges = count(relay->output(), "\"event\": \"bridge\"");
  ASSERT_TRUE(
      eventually([&] { return count(relay->output(), "\"event\": \"bridge\"") > bridges; }, 60s))
      << log();
  cancel->stop();
  ASSERT_TRUE(eventually([&] { return warmed.load(); }, 30s));
  EXPECT_TRUE(logged("] could not warm: could not set up the tunnel: stopped", 2)) << log();

  // The stop is over: the next open provisions and serves.
  relay->send(R"({"mode": {"challenge": "normal"}})");
  FixedAnswer one("one");
  auto link = open("s1:3000", one.target());
  ASSERT_TRUE(link) << link.error() << log();
  EXPECT_EQ(visit(*link), "one");
}

TEST_F(TunnelsE2E, AStopDuringAReconnectEndsTheTunnelForGood) {
  using namespace asio::experimental::awaitable_operators;
  FixedAnswer one("one");
  struct Case {
    const char* name;
    bool stop_first;  // the stop and a wake's reconnect race; either order ends stopped
  } cases[] = {{"reconnect, then stop", false}, {"stop, then reconnect", true}};
  for (const auto& c : cases) {
    auto link = open("s1:3000", one.target());
    ASSERT_TRUE(link) << c.name << ": " << link.error() << log();
    // The relay refuses every attach for now (not for good): the client
    // keeps reconnecting with back-off.
    relay->send(
        R"({"mode": {"attach_errors": [["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"], ["busy", "later"]]}})");
    relay->send(R"({"drop": true})");
    ASSERT_TRUE(logged("] reconnecting in ")) << log();
    auto wake = [] { return reconnect_tunnel_kind("share", relay::NetChange::Woke); };
    if (c.stop_first)
      run(stop_tunnel("share") && wake());
    else
      run(wake() && stop_tunnel("share"));
    EXPECT_EQ(tunnel_status_slot("share")->get().first.state, TunnelState::Stopped) << c.name;
    // Its last line is written before the stop returns, and every attempt
    // logs itself before it connects. A loaded relay may hear of an attempt
    // begun before the stop long after it, and sees it closed; nothing begun
    // after it reaches the relay or the log. The back-off is at most 800 ms:
    // three of them pass.
    const std::string lines = log();
    const size_t attempts = count(lines, "] connecting to ");
    std::this_thread::sleep_for(2400ms);
    ASSERT_TRUE(eventually(
        [&] {
          return count(relay->output(), "\"event\": \"bridge\"") ==
                 count(relay->output(), "\"event\": \"bridge closed\"");
        },
        60s))
        << c.name << ": " << relay->output();
    EXPECT_LE(count(relay->output(), "\"event\": \"bridge\""), attempts)
        << c.name << ": " << relay->output() << lines;
    EXPECT_EQ(log(), lines) << c.name;
    // No client is left for a later wake to restart.
    run(wake());
    EXPECT_EQ(log(), lines) << c.name;
    relay->send(R"({"mode": {"attach_errors": []}})");
  }
}

}  // namespace
}  // namespace nolm::tunnel_client
