// The reachability check against a local HTTPS fixture and loopback ports
// that refuse: the 30-second rule, forced checks, one task probing while
// offline, and the page's hints. One flow, since the check's state is the
// process's own.

#include "relay_bridge/network_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "events/event_sink.h"
#include "http/http_client.h"
#include "peers/https_fixture.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/loopback_ports.h"
#include "support/temp_dir.h"

namespace nolm::relay_bridge {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

// A loopback port bound but never listening: every dial is refused, and no
// other program can take it meanwhile.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = nolm::testing::bind_any_loopback_port(fd);
  ~RefusingPort() { ::close(fd); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
};

std::vector<bool> flips(const events::EventCapture& capture) {
  std::vector<bool> out;
  for (const auto& e : capture.events())
    if (e.name == "network_changed") out.push_back(nlohmann::json::parse(e.payload).get<bool>());
  return out;
}

TEST(NetworkCheck, NudgesProbesFlipsAndHints) {
  nolm::testing::TempDir dir;
  peers::HttpsFixture site(dir.path());
  http::set_extra_ca_file(site.certificate().string());
  peers::HttpsFixture::Answer slow;
  slow.delay = 300ms;  // answers after the refused probe has failed
  site.answer("HEAD", "/", slow);
  RefusingPort down1, down2;
  NetworkCheckOptions o;
  o.targets = {site.url() + "/"};
  o.probe_limit = 3s;
  o.retry = 100ms;
  configure_network_check(o);
  events::EventCapture events;
  set_network_sink(events::EventSink::global());

  // A forced check probes and bumps the online signal, the network never
  // having been down.
  auto signal = network_online_signal();
  auto started = network_checks_started();
  nudge_network_check(true);
  EXPECT_EQ(network_checks_started(), started + 1);
  ASSERT_TRUE(eventually([&] { return network_online_signal() != signal; }, 60s));
  EXPECT_EQ(site.request_count(), 1u);
  EXPECT_FALSE(network_offline());

  // Within 30 s of that success, unforced nudges start nothing.
  ASSERT_TRUE(eventually(
      [&] {
        nudge_network_check(false);
        return network_checks_started() == started + 1;
      },
      60s));
  nudge_network_check(false);
  nudge_network_check(false);
  EXPECT_EQ(network_checks_started(), started + 1);

  // Both targets down: one task keeps probing, the flip announced once.
  o.targets = {down1.url(), down2.url()};
  configure_network_check(o);
  signal = network_online_signal();
  nudge_network_check(true);
  EXPECT_EQ(network_checks_started(), started + 2);
  ASSERT_TRUE(eventually([] { return network_offline(); }, 60s));
  // Nudges and an offline hint while it probes start nothing more.
  nudge_network_check(true);
  nudge_network_check(false);
  network_hint(false);
  EXPECT_EQ(network_checks_started(), started + 2);
  EXPECT_EQ(flips(events), std::vector<bool>{true});

  // The refused probe fails first, the slow one answers: online again,
  // announced once, and the waiting connections are woken.
  o.targets = {down1.url(), site.url() + "/"};
  configure_network_check(o);
  ASSERT_TRUE(eventually([] { return !network_offline(); }, 60s));
  ASSERT_TRUE(eventually([&] { return network_online_signal() != signal; }, 60s));
  EXPECT_EQ(flips(events), (std::vector<bool>{true, false}));
  EXPECT_EQ(network_checks_started(), started + 2);

  // An offline hint while online flips at once and checks at once.
  network_hint(false);
  EXPECT_TRUE(network_offline() || flips(events).size() > 2);
  ASSERT_TRUE(eventually([] { return !network_offline(); }, 60s));
  ASSERT_TRUE(eventually([&] { return flips(events).size() == 4; }, 60s));
  EXPECT_EQ(flips(events), (std::vector<bool>{true, false, true, false}));
  http::set_extra_ca_file("");
}

TEST(NetworkCheck, TwoSitesAreProbedTheProductsFirstThenGithubs) {
  configure_network_check({});
  EXPECT_EQ(network_targets(),
            (std::vector<std::string>{"https://www.debian.org/", "https://github.com/"}));
  set_product_site_target("https://account.test/");
  EXPECT_EQ(network_targets(),
            (std::vector<std::string>{"https://account.test/", "https://github.com/"}));
  // Probes a caller set are its own.
  NetworkCheckOptions own;
  own.targets = {"https://a.test/"};
  configure_network_check(own);
  set_product_site_target("https://account.test/");
  EXPECT_EQ(network_targets(), (std::vector<std::string>{"https://a.test/"}));
  configure_network_check({});
}

TEST(NetworkCheck, TheOnlineSignalWakesItsWaitersAndTimesOut) {
  runtime::Runtime runtime{{.threads = 2}};
  auto seen = network_online_signal();
  EXPECT_FALSE(runtime.block_on(wait_network_online_signal(seen, 20ms)));
  std::thread bump([] {
    std::this_thread::sleep_for(50ms);
    bump_network_online_signal();
  });
  // The bump comes long before the minute is up.
  EXPECT_TRUE(runtime.block_on(wait_network_online_signal(seen, 60s)));
  bump.join();
  EXPECT_TRUE(runtime.block_on(wait_network_online_signal(seen, 60s)));
}

}  // namespace
}  // namespace nolm::relay_bridge
