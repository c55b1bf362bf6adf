// The remote-access switch and its serving task in this process: the relay
// setting, retries without a relay, the fake relay (attach, drops, refusals,
// no answer), the fake `tailscale`, the start-up resume and the settings
// file that cannot be read. Limits are scaled down; every wait ends on the
// status, log line or file it waits for.

#include "remote_access/remote_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "events/event_sink.h"
#include "http/http_client.h"
#include "machines/tailscale.h"
#include "peers/https_fixture.h"
#include "relay/fake_relay_fixture.h"
#include "relay_bridge/network_watch.h"
#include "remote_access/serve_loop.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "tunnel_client/tunnels.h"

namespace nolm::remote_access {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nolm::testing::eventually;
using nolm::testing::ScopedEnv;
using nolm::testing::slurp;
using nolm::testing::write_file;
using relay::e2e::count;
using relay::e2e::FakeRelay;
using relay::e2e::StderrToFile;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A listener that takes connections and drops them; counts how many it took.
std::atomic<int> g_accepted{0};

void install_test_loop() {
  ServeHooks hooks;
  hooks.token = []() -> asio::awaitable<Result<std::string>> { co_return std::string(kToken); };
  hooks.serve = [](asio::ip::tcp::acceptor listener, std::shared_ptr<const std::string>,
                   fs::path) -> asio::awaitable<std::optional<std::string>> {
    while (true) {
      auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec.message();
      ++g_accepted;
    }
  };
  install_serve_hooks(std::move(hooks));
}

// The network watcher's stand-in: a byte written here is a network change.
const int* change_pipe() {
  static int* fds = [] {
    auto* p = new int[2];
    if (::pipe2(p, O_CLOEXEC) != 0) p[0] = p[1] = -1;
    return p;
  }();
  return fds;
}

RemoteAccessTimes scaled() {
  RemoteAccessTimes t;
  t.retry_first = 20ms;
  t.retry_cap = 600ms;
  t.attach = 60s;
  t.tailscale_run = 30s;
  t.tailscale_serving_wait = 50ms;
  t.tailscale_wait = 50ms;
  t.relay.connect = 10s;
  t.relay.challenge = 20s;
  t.relay.attach = 10s;
  t.relay.tls_handshake = 30s;
  t.relay.silence = 20s;
  t.relay.ping = 1s;
  t.relay.certificate_backoff = 300ms;
  t.relay.reconnect_base = 25ms;
  t.relay.reconnect_cap = 400ms;
  // Network changes come only when a test writes to the change pipe.
  t.netwatch.notifier = [](int stop_fd, const relay::ChangeSignal& signal) -> Result<void> {
    while (true) {
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {change_pipe()[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) return {};
      char byte;
      if (fds[1].revents && ::read(change_pipe()[0], &byte, 1) == 1) signal();
    }
  };
  t.netwatch.debounce = 20ms;
  t.netwatch.jump = std::chrono::hours(24);
  return t;
}

class RemoteAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    store::forget_data_dir_for_tests();
    relay_bridge::set_remote_access_state(std::nullopt);
    configure_remote_access(scaled());
    install_test_loop();
  }
  void TearDown() override {
    (void)apply(false);
    // Nothing of a test's tunnels outlives it into the next one's log.
    runtime::block_on(tunnel_client::stop_tunnel("share"));
    runtime::block_on(tunnel_client::stop_tunnel("remote"));
    relay_.reset();
    http::set_extra_ca_file("");
    relay_bridge::set_remote_access_state(std::nullopt);
    store::forget_data_dir_for_tests();
  }

  Result<RemoteAccessState> apply(bool on, std::optional<bool> tailscale = std::nullopt) {
    return runtime::block_on(remote_access_apply(on, tailscale, events::EventSink::global()));
  }
  RemoteAccessState state() {
    return relay_bridge::remote_access_state().value_or(RemoteAccessState{});
  }
  std::string log() { return slurp(log_file_); }
  bool logged(const std::string& part, size_t times = 1, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return count(log(), part) >= times; }, limit);
  }
  bool status_is(const std::function<bool(const RemoteAccessState&)>& done,
                 std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return done(state()); }, limit);
  }
  std::vector<nlohmann::json> changes(const events::EventCapture& capture) {
    std::vector<nlohmann::json> out;
    for (const auto& e : capture.events())
      if (e.name == "remote_access_changed") out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  void start_relay() {
    relay_.emplace(scratch_ / "fake");
    ASSERT_NE(relay_->bridge, 0) << relay_->output();
    http::set_extra_ca_file(relay_->ca().string());
  }

  nolm::testing::TempDir scratch_;
  fs::path home_ = scratch_ / "home";
  fs::path log_file_ = scratch_ / "stderr.log";
  ScopedEnv home_env_{"NOLM_HOME", home_.c_str()};
  ScopedEnv relay_env_{"NOLM_RELAY", nullptr};
  StderrToFile capture_{log_file_};
  std::optional<FakeRelay> relay_;
};

TEST_F(RemoteAccess, RelaySettingFromTheEnvironmentOrRelayUrl) {
  struct Case {
    const char* name;
    const char* env;                  // NOLM_RELAY, none when unset
    std::optional<std::string> file;  // "relay-url"
    std::optional<std::string> relay;
  } cases[] = {
      {"neither: the built-in relay, none in this build", nullptr, std::nullopt, ""},
      {"blank variable falls to the file", "  \t", "wss://file.example\n", "wss://file.example"},
      {"the variable wins", " wss://env.example ", "wss://file.example", "wss://env.example"},
      {"first line only", nullptr, " wss://one.example \r\nwss://two.example\n",
       "wss://one.example"},
      {"blank first line", nullptr, "  \nwss://two.example", ""},
      {"the tunnel keyword", nullptr, "tunnel\n", std::nullopt},
      {"the keyword in capitals", "TUNNEL", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NOLM_RELAY", c.env);
    fs::remove(home_ / "relay-url");
    if (c.file) write_file(home_ / "relay-url", *c.file);
    EXPECT_EQ(runtime::block_on(configured_relay()), c.relay) << c.name;
  }
}

TEST_F(RemoteAccess, WithoutARelayAddressEachAttemptFailsAndWaitsLonger) {
  events::EventCapture events;
  auto on = apply(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->on);
  EXPECT_FALSE(on->tailscale);
  EXPECT_FALSE(on->address);
  const std::string error = "this build has no relay address: set NOLM_RELAY or relay-url";
  ASSERT_TRUE(status_is([&](const auto& s) { return s.error == error; })) << log();
  EXPECT_FALSE(state().address);
  // 2, 4, 8, 16, 32 and then 60 seconds, scaled by a hundredth.
  ASSERT_TRUE(logged("trying again in 0.6s", 2)) << log();
  std::regex delay(R"(\[tunnel relay [^\]]+\] could not open, trying again in ([0-9.]+)s: )" +
                   error);
  std::vector<std::string> delays;
  std::string text = log();
  for (std::sregex_iterator it(text.begin(), text.end(), delay), end; it != end; ++it)
    delays.push_back((*it)[1]);
  ASSERT_GE(delays.size(), 7u) << text;
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"0.02", "0.04", "0.08", "0.16", "0.32", "0.6", "0.6"}));
  // Warming the share tunnel meets the same missing address.
  EXPECT_TRUE(logged("could not warm: this build has no relay address")) << log();
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));

  // Off while it waits: nothing of it stays.
  auto off = apply(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->on);
  EXPECT_FALSE(off->address);
  EXPECT_FALSE(off->error);
  EXPECT_FALSE(off->need);
  const size_t failures = count(log(), "could not open");
  // The retry delay is at its 600 ms cap: a task still running would fail
  // again within a second; three of them pass.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(count(log(), "could not open"), failures);
  EXPECT_FALSE(state().error);
  auto all = changes(events);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), nlohmann::json::parse(R"({"on": false, "tailscale": false,
            "address": null, "error": null, "need": null})"));
  auto saved = nlohmann::json::parse(slurp(home_ / "settings.json"));
  EXPECT_EQ(saved["remoteAccess"], false);
}

TEST_F(RemoteAccess, AnUnreadableSettingsFileRefusesTheSwitchAndStaysAsItWas) {
  // A folder in its place: a file that only does not parse is kept beside
  // and the switch set on the defaults (the settings' own tests).
  fs::create_directory(home_ / "settings.json");
  events::EventCapture events;
  auto on = apply(true, true);
  ASSERT_FALSE(on);
  EXPECT_NE(on.error().find("could not open " + (home_ / "settings.json").string()),
            std::string::npos)
      << on.error();
  EXPECT_TRUE(fs::is_directory(home_ / "settings.json"));
  EXPECT_FALSE(relay_bridge::remote_access_state());
  EXPECT_TRUE(changes(events).empty());
}

TEST_F(RemoteAccess, ResumeServesOnlyWhenTheSettingsSaySo) {
  {
    write_file(home_ / "settings.json", R"({"remoteAccess": false, "remoteTailscale": true})");
    events::EventCapture events;
    runtime::block_on(start_remote_access(events::EventSink::global()));
    auto s = relay_bridge::remote_access_state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->on);
    EXPECT_TRUE(s->tailscale);
    EXPECT_TRUE(changes(events).empty());
  }
  {
    write_file(home_ / "settings.json", R"({"remoteAccess": true, "remoteTailscale": false})");
    events::EventCapture events;
    runtime::block_on(start_remote_access(events::EventSink::global()));
    EXPECT_TRUE(state().on);
    EXPECT_FALSE(state().tailscale);
    auto all = changes(events);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0]["on"], true);
    EXPECT_TRUE(all[0]["address"].is_null());
    EXPECT_TRUE(status_is([](const auto& s) { return s.error.has_value(); })) << log();
  }
}

TEST_F(RemoteAccess, ShutdownDeletesTheTunnelUrlItWroteAndNeverTheRelaySetting) {
  const fs::path url = home_ / "tunnel-url";
  write_file(home_ / "relay-url", "wss://mine.example\n");
  relay_bridge::publish_tunnel_url_file(url, [&] {
    write_file(url, "https://a.example\n");
    return true;
  });
  relay_bridge::forget_tunnel_url_file();
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(slurp(home_ / "relay-url"), "wss://mine.example\n");
  // Nothing recorded: nothing deleted.
  write_file(url, "https://b.example\n");
  relay_bridge::forget_tunnel_url_file();
  EXPECT_TRUE(fs::exists(url));
  // A failed write records nothing.
  relay_bridge::publish_tunnel_url_file(url, [] { return false; });
  relay_bridge::forget_tunnel_url_file();
  EXPECT_TRUE(fs::exists(url));
  // A shutdown as the file appears, before the write has returned: the
  // file is there for anyone to see, and the shutdown must delete it too.
  std::atomic<bool> written{false};
  std::thread publisher([&] {
    relay_bridge::publish_tunnel_url_file(url, [&] {
      write_file(url, "https://c.example\n");
      written = true;
      std::this_thread::sleep_for(100ms);
      return true;
    });
  });
  eventually([&] { return written.load(); }, 1min);
  relay_bridge::forget_tunnel_url_file();
  publisher.join();
  EXPECT_FALSE(fs::exists(url));
}

// The relay may connect while the shutdown waits for sessions to stop.
TEST_F(RemoteAccess, ATunnelOpenedAfterTheShutdownsDeletePublishesNothing) {
  const fs::path url = home_ / "tunnel-url";
  auto publish = [&] {
    relay_bridge::publish_tunnel_url_file(url, [&] {
      write_file(url, "https://late.example\n");
      return true;
    });
  };
  // In a child: the shutdown's mark lasts for the process.
  EXPECT_EXIT(
      {
        publish();
        relay_bridge::forget_tunnel_url_file(/*for_good=*/true);
        const bool deleted = !fs::exists(url);
        publish();
        std::_Exit(deleted && !fs::exists(url) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RemoteAccess, UpdateAnnouncesOnlyChangesAndSetAddressAlways) {
  relay_bridge::set_remote_access_state(
      RemoteAccessState{true, false, std::nullopt, std::nullopt, std::nullopt});
  events::EventCapture events;
  relay_bridge::update_remote_access("wss://a", std::nullopt, std::nullopt);
  relay_bridge::update_remote_access("wss://a", std::nullopt, std::nullopt);
  relay_bridge::update_remote_access(std::nullopt, std::nullopt, relay_bridge::need::Start{false});
  relay_bridge::update_remote_access(std::nullopt, std::nullopt, relay_bridge::need::Start{false});
  relay_bridge::set_remote_access_address("wss://a", std::nullopt);
  relay_bridge::set_remote_access_address("wss://a", std::nullopt);
  auto all = changes(events);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["address"], "wss://a");
  EXPECT_EQ(all[1]["need"], nlohmann::json::parse(R"({"kind": "start", "fix": false})"));
  // The address leaves the need as it was.
  EXPECT_EQ(all[3]["need"]["kind"], "start");
  EXPECT_EQ(all[3]["address"], "wss://a");
}

// ------------------------------------------------------------ the fake relay

TEST_F(RemoteAccess, RelayPublishesReconnectsAndStartsAgainAfterARefusal) {
  start_relay();
  ScopedEnv relay("NOLM_RELAY", relay_->url().c_str());
  events::EventCapture events;
  analytics::UsageCapture usage;
  // Two switch-ons before the first publication: one announcement. The
  // relay holds its challenge back until both are made.
  relay_->send(R"({"mode": {"challenge": "skip"}})");
  ASSERT_TRUE(apply(true));
  auto second = apply(true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->address);
  relay_->send(R"({"mode": {"challenge": "normal"}})");
  relay_->send(R"({"drop": true})");
  ASSERT_TRUE(status_is([](const auto& s) { return s.address.has_value(); })) << log();
  const std::string address = *state().address;
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(wss://[0-9a-f]{8}\.relay\.test:)" +
                                                   std::to_string(relay_->public_port))))
      << address;
  EXPECT_FALSE(state().error);
  EXPECT_EQ(slurp(home_ / "tunnel-url"), "https://" + address.substr(6) + "\n");
  auto all = changes(events);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back()["address"], address);
  // Each switch first announces itself without an address.
  size_t without = 0;
  for (const auto& c : all) without += c["on"] == true && c["address"].is_null() ? 1 : 0;
  EXPECT_GE(without, 2u);
  auto used = usage.events();
  size_t remote = 0;
  for (const auto& e : used)
    remote +=
        e.name == "feature_used" && e.properties.find("\"remote_access\"") != std::string::npos;
  EXPECT_EQ(remote, 1u);

  // The relay drops the link: reconnecting with the address kept, then clear.
  // The share tunnel's warm-up may hold a link of its own at this moment, so
  // the drop names this machine's host.
  const size_t before = changes(events).size();
  const std::string host = address.substr(6, address.rfind(':') - 6);
  relay_->send(nlohmann::json({{"drop", true}, {"host", host}}).dump());
  ASSERT_TRUE(eventually(
      [&] {
        auto now = changes(events);
        for (size_t i = before; i < now.size(); ++i)
          if (now[i]["error"].is_string() &&
              now[i]["error"].get<std::string>().starts_with("Reconnecting to the relay") &&
              now[i]["address"] == address)
            return true;
        return false;
      },
      60s))
      << log();
  ASSERT_TRUE(status_is([&](const auto& s) { return s.address == address && !s.error; })) << log();

  // A refusal stops the relay client; remote access starts it again, and the
  // refusals that follow wait longer each time.
  relay_->send(
      R"({"mode": {"attach_errors": [["not_allowed", "banned"], ["not_allowed", "banned"], ["not_allowed", "banned"]]}})");
  relay_->send(R"({"drop": true})");
  ASSERT_TRUE(status_is([](const auto& s) {
    return s.error && s.error->starts_with("The relay stopped: not_allowed") &&
           s.error->ends_with(". Starting it again.") && !s.address;
  })) << log();
  ASSERT_TRUE(
      logged("could not open, trying again in 0.04s: the relay refused this server: "
             "not_allowed"))
      << log();
  ASSERT_TRUE(logged("could not open, trying again in 0.08s: the relay refused")) << log();
  // The refusals used up, it attaches again.
  ASSERT_TRUE(status_is([&](const auto& s) { return s.address.has_value() && !s.error; })) << log();

  // To Tailscale: the relay client stops and its link closes.
  const size_t stops = count(relay_->output(), "bridge closed");
  ScopedEnv no_tailscale("PATH", "/usr/bin:/bin");
  auto tailscale = apply(true, true);
  ASSERT_TRUE(tailscale);
  EXPECT_TRUE(tailscale->tailscale);
  EXPECT_FALSE(tailscale->address);
  EXPECT_TRUE(eventually([&] { return count(relay_->output(), "bridge closed") > stops; }))
      << relay_->output();
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));

  auto off = apply(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->address);
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));
}

TEST_F(RemoteAccess, ANetworkChangeWakesTheRelayClientAndNudgesTheCheck) {
  start_relay();
  ScopedEnv relay("NOLM_RELAY", relay_->url().c_str());
  // The reachability check probes a local site only (any answer counts).
  peers::HttpsFixture site(scratch_.path());
  write_file(scratch_ / "trusted.pem", slurp(relay_->ca()) + slurp(site.certificate()));
  http::set_extra_ca_file((scratch_ / "trusted.pem").string());
  relay_bridge::NetworkCheckOptions probes;
  probes.targets = {site.url() + "/"};
  relay_bridge::configure_network_check(probes);
  ASSERT_TRUE(apply(true));
  ASSERT_TRUE(status_is([](const auto& s) { return s.address.has_value(); })) << log();
  const auto checks = relay_bridge::network_checks_started();
  ASSERT_EQ(::write(change_pipe()[1], "x", 1), 1);
  EXPECT_TRUE(logged("the network changed, probing the bridge")) << log();
  EXPECT_TRUE(eventually([&] { return relay_bridge::network_checks_started() > checks; }, 60s));
  EXPECT_TRUE(eventually([&] { return site.request_count() > 0; }, 60s));
  ASSERT_TRUE(apply(false));
}

TEST_F(RemoteAccess, ARelayThatNeverAttachesFailsTheAttemptAtTheLimit) {
  start_relay();
  relay_->send(R"({"mode": {"challenge": "skip"}})");
  ScopedEnv relay("NOLM_RELAY", relay_->url().c_str());
  auto times = scaled();
  times.attach = 300ms;  // the client's own challenge limit is 20 s
  configure_remote_access(times);
  ASSERT_TRUE(apply(true));
  const std::string error = "the relay did not attach this server in 0.3s: no answer";
  ASSERT_TRUE(status_is([&](const auto& s) { return s.error == error; })) << log();
  EXPECT_TRUE(logged("could not open, trying again in 0.02s: " + error)) << log();
  // The share tunnel's warm-up waits for the same challenge; it is the port
  // shares' tunnel, so switching remote access off leaves it be.
  ASSERT_TRUE(logged("[tunnel share")) << log();
  ASSERT_TRUE(apply(false));
  EXPECT_EQ(count(log(), "could not warm: could not set up the tunnel: stopped"), 0u) << log();
}

TEST_F(RemoteAccess, TheTunnelKeywordPublishesThroughTheRemoteTunnel) {
  start_relay();
  tunnel_client::TunnelSettings settings;
  settings.service = relay_->url();  // the tunnel service
  settings.provision = 60s;
  settings.route = 60s;
  settings.times.challenge = 10s;
  settings.times.certificate_backoff = 300ms;
  settings.times.reconnect_base = 25ms;
  settings.times.reconnect_cap = 800ms;
  settings.netwatch = scaled().netwatch;
  // The tunnels' network watch, started here, lasts for the process: reading
  // the change pipe too, it would take a later test's change from the relay
  // client's own watch.
  settings.netwatch.notifier = [](int stop_fd, const relay::ChangeSignal&) -> Result<void> {
    pollfd stop{stop_fd, POLLIN, 0};
    while (::poll(&stop, 1, -1) < 0) {
    }
    return {};
  };
  tunnel_client::configure_tunnels(settings);
  write_file(home_ / "relay-url", "TUNNEL\n");
  ASSERT_TRUE(apply(true));
  ASSERT_TRUE(status_is([](const auto& s) { return s.address.has_value(); })) << log();
  const std::string address = *state().address;
  EXPECT_TRUE(
      std::regex_match(address, std::regex(R"(wss://[0-9a-f]{16}\.[0-9a-f]{8}\.relay\.test:)" +
                                           std::to_string(relay_->public_port))))
      << address;
  EXPECT_EQ(slurp(home_ / "tunnel-url"), "https://" + address.substr(6) + "\n");
  EXPECT_FALSE(state().error);
  // The listener behind the route takes the visit.
  const int before = g_accepted.load();
  std::string name = address.substr(6, address.rfind(':') - 6);
  auto visit =
      nolm::testing::curl({"-sS", "--max-time", "30", "--resolve",
                           name + ":" + std::to_string(relay_->public_port) + ":127.0.0.1",
                           "--cacert", relay_->ca().string(), "https://" + address.substr(6) + "/"},
                          scratch_.path());
  EXPECT_GT(g_accepted.load(), before);
  // It drops the visit unanswered, and the visitor hears the end then, not
  // at its own time limit (curl's 28).
  EXPECT_NE(visit.exit_code, 28);
  // Off closes the route, and with it the tunnel.
  ASSERT_TRUE(apply(false));
  EXPECT_EQ(tunnel_client::tunnel_status_slot("remote")->get().first.state,
            tunnel_client::TunnelState::Stopped);
  tunnel_client::configure_tunnels({});
}

// ------------------------------------------------------------ the fake tailscale

class TailscaleMode : public RemoteAccess {
 protected:
  void SetUp() override {
    RemoteAccess::SetUp();
    fs::create_directories(fake_);
    status(R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."},
               "CertDomains":["box.tail.ts.net"]})");
  }
  void status(const std::string& json) { write_file(fake_ / "status.json", json); }
  void mode(const std::string& name, const std::string& value) { write_file(fake_ / name, value); }
  std::string calls() { return fs::exists(fake_ / "calls") ? slurp(fake_ / "calls") : ""; }
  size_t passes() { return count(calls(), "status --json\n") - count(calls(), "serve status"); }
  void serving(const std::string& target) {
    write_file(
        fake_ / "serve.json",
        R"({"Web":{"box.tail.ts.net:443":{"Handlers":{"/":{"Proxy":")" + target + R"("}}}}})");
  }

  fs::path fake_ = scratch_ / "tailscale";
  ScopedEnv dir_env_{"FAKE_TAILSCALE_DIR", fake_.c_str()};
  std::string path_ = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_tailscale:/usr/bin:/bin";
  ScopedEnv path_env_{"PATH", path_.c_str()};
};

TEST_F(TailscaleMode, EachNeedShowsWithoutAnAddress) {
  struct Case {
    const char* name;
    std::string status;  // status.json
    std::string serve;   // the "serve" mode
    nlohmann::json need;
  } cases[] = {
      {"signed out",
       R"({"BackendState":"NeedsLogin","AuthURL":"https://login.tailscale.com/a/1"})",
       "ok",
       {{"kind", "sign_in"}, {"fix", false}, {"url", "https://login.tailscale.com/a/1"}}},
      {"stopped", R"({"BackendState":"Stopped"})", "ok", {{"kind", "start"}, {"fix", false}}},
      {"no status", "not json", "ok", {{"kind", "start"}, {"fix", false}}},
      {"port 443 serves something else",
       R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."},"CertDomains":["x"]})",
       "ok",
       {{"kind", "taken"}, {"target", "http://127.0.0.1:9"}}},
      {"no operator",
       R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."},"CertDomains":["x"]})",
       "denied",
       {{"kind", "operator"}, {"user", machines::operator_user()}}},
  };
  {
    ScopedEnv no_tool("PATH", "/usr/bin:/bin");
    ASSERT_TRUE(apply(true, true));
    EXPECT_TRUE(status_is([&](const auto& s) {
      return s.tailscale && s.need && std::holds_alternative<relay_bridge::need::Install>(*s.need);
    }));
  }
  for (const auto& c : cases) {
    status(c.status);
    mode("serve", c.serve);
    fs::remove(fake_ / "serve.json");
    if (c.need["kind"] == "taken") serving("http://127.0.0.1:9");
    ASSERT_TRUE(apply(true, true));
    EXPECT_TRUE(status_is([&](const auto& s) {
      return s.need && relay_bridge::tailscale_need_value(*s.need) == c.need && !s.address &&
             !s.error;
    })) << c.name
        << ": " << nlohmann::json(relay_bridge::remote_access_state_value(state())).dump();
    EXPECT_FALSE(fs::exists(home_ / "tunnel-url")) << c.name;
  }
}

TEST_F(TailscaleMode, WithoutHttpsTheEnableAddressIsLookedUpOncePerTask) {
  status(R"({"BackendState":"Running","Self":{"DNSName":"box.tail.ts.net."},"CertDomains":[]})");
  mode("serve", "https");
  ASSERT_TRUE(apply(true, true));
  ASSERT_TRUE(status_is([](const auto& s) {
    return s.need && relay_bridge::tailscale_need_value(*s.need) ==
                         nlohmann::json{{"kind", "https"},
                                        {"url", "https://login.tailscale.com/f/serve?node=n1"}};
  })) << calls();
  ASSERT_TRUE(eventually([&] { return passes() >= 4; }, 60s)) << calls();
  EXPECT_EQ(count(calls(), "serve --bg"), 1u) << calls();
}

TEST_F(TailscaleMode, ServesOnceForTwoPassesAndTheFixWakesAWaitingPass) {
  mode("serve", "ok");
  analytics::UsageCapture usage;
  auto times = scaled();
  times.tailscale_serving_wait = 1h;  // only the wake signal starts the next pass
  configure_remote_access(times);
  ASSERT_TRUE(apply(true, true));
  ASSERT_TRUE(status_is([](const auto& s) { return s.address == "wss://box.tail.ts.net"; }))
      << calls() << log();
  EXPECT_FALSE(state().need);
  EXPECT_FALSE(state().error);
  EXPECT_EQ(slurp(home_ / "tunnel-url"), "https://box.tail.ts.net\n");
  EXPECT_TRUE(fs::exists(home_ / "tailscale-serve"));
  // Waiting an hour; the wake ends it, twice.
  serving(slurp(fake_ / "served"));
  const size_t before = passes();
  relay_bridge::remote_access_recheck().notify_one();
  ASSERT_TRUE(eventually([&] { return passes() > before; }, 60s)) << calls();
  relay_bridge::remote_access_recheck().notify_one();
  ASSERT_TRUE(eventually([&] { return passes() > before + 1; }, 60s)) << calls();
  EXPECT_EQ(count(log(), "serving at https://box.tail.ts.net"), 1u) << log();
  EXPECT_EQ(count(calls(), "serve --bg"), 1u) << calls();
  size_t remote = 0;
  for (const auto& e : usage.events())
    remote +=
        e.name == "feature_used" && e.properties.find("\"remote_access\"") != std::string::npos;
  EXPECT_EQ(remote, 1u);
  // Tailscale mode warms no share tunnel.
  EXPECT_EQ(log().find("[tunnel share"), std::string::npos) << log();

  // Off: the marker matches what Tailscale serves, so serving is turned off.
  auto off = apply(false);
  ASSERT_TRUE(off);
  EXPECT_NE(calls().find("serve --https=443 --set-path=/ off\n"), std::string::npos) << calls();
  EXPECT_FALSE(fs::exists(home_ / "tailscale-serve"));
  EXPECT_FALSE(fs::exists(home_ / "tunnel-url"));
}

TEST_F(TailscaleMode, StoppingLeavesWhatIsNotOurs) {
  struct Case {
    const char* name;
    std::optional<std::string> served;  // what Tailscale serves now
    std::string off;                    // the "off" mode
    bool ran_off;
    bool marker_stays;
  } cases[] = {
      {"ours", "http://127.0.0.1:1234", "ok", true, false},
      {"someone else's now", "http://127.0.0.1:999", "ok", false, false},
      {"nothing served", std::nullopt, "ok", false, false},
      {"off fails", "http://127.0.0.1:1234", "fail", true, true},
  };
  for (const auto& c : cases) {
    fs::remove(fake_ / "calls");
    fs::remove(fake_ / "serve.json");
    if (c.served) serving(*c.served);
    mode("off", c.off);
    write_file(home_ / "tailscale-serve", "http://127.0.0.1:1234\n");
    ASSERT_TRUE(apply(false));
    EXPECT_EQ(calls().find("serve --https=443 --set-path=/ off") != std::string::npos, c.ran_off)
        << c.name << ": " << calls();
    EXPECT_EQ(fs::exists(home_ / "tailscale-serve"), c.marker_stays) << c.name;
  }
  EXPECT_TRUE(logged("could not stop serving: error: could not turn serving off")) << log();
}

}  // namespace
}  // namespace nolm::remote_access
