#pragma once
// Whether this machine reaches the internet: checks that probe well-known
// sites, started by nudges (the network watcher, the page's online and
// offline hints, failed server connections); the offline flag, announced as
// "network_changed" when it flips; and the online signal, which wakes every
// waiting server connection when the network comes back.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nolm::events {
class EventSink;
}

namespace nolm::relay_bridge {

// The product's own site has no address in this build (it is the account
// site when one is configured); a widely reachable site stands in for it.
inline constexpr const char* kProductSiteStandIn = "https://www.debian.org/";
inline constexpr const char* kGithubSite = "https://github.com/";

struct NetworkCheckOptions {
  // Probed at once, each with a HEAD request; any answer counts as reachable.
  std::vector<std::string> targets{kProductSiteStandIn, kGithubSite};
  std::chrono::milliseconds probe_limit{3000};
  std::chrono::milliseconds retry{2000};  // between probes while offline
  std::chrono::seconds fresh{30};         // a success this recent makes a nudge needless
};
void configure_network_check(NetworkCheckOptions options);
// The product site's root (the account site, once one is configured) in
// place of its stand-in; probes set otherwise stay as they are.
void set_product_site_target(std::string url);
std::vector<std::string> network_targets();

// Where "network_changed" goes; none is emitted before it is set.
void set_network_sink(events::EventSink& sink);

// The online signal's count: bumped when a check finds the network back
// (or a forced check finds it up).
std::uint64_t network_online_signal();
void bump_network_online_signal();
// Waits until the signal differs from `seen`, at most `limit`; true when it
// changed. Ends early when the awaiting task is cancelled.
boost::asio::awaitable<bool> wait_network_online_signal(std::uint64_t seen,
                                                        std::chrono::milliseconds limit);

// Starts a check unless one runs or, unforced, a success within the fresh
// time makes it needless while online.
void nudge_network_check(bool force);
// The page's hint: offline sets the flag at once; either way a forced check.
void network_hint(bool online);
bool network_offline();

// How many checks have started (tests).
std::uint64_t network_checks_started();

}  // namespace nolm::relay_bridge
