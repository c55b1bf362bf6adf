#pragma once
// Remote access: the switch ("remoteAccess" and "remoteTailscale" in
// "settings.json"), the start-up resume, and the one serving task that
// publishes a loopback listener of the local server through Tailscale
// serve, the relay or the public "remote" tunnel. The status it keeps is
// tunnels/remote_access.h.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "relay/connection.h"
#include "relay/netwatch.h"
#include "relay_bridge/remote_access.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::remote_access {

namespace asio = boost::asio;
using relay_bridge::RemoteAccessState;
using std::chrono::milliseconds;

// Every limit in one place; tests scale them down.
struct RemoteAccessTimes {
  milliseconds retry_first{2000};
  milliseconds retry_cap{60000};
  milliseconds attach{120000};  // the relay attaching this server
  milliseconds tailscale_run{15000};
  milliseconds tailscale_serving_wait{15000};  // between passes while serving
  milliseconds tailscale_wait{4000};           // between passes otherwise
  relay::RelayTimes relay;                     // the relay client's own
  relay::NetwatchOptions netwatch;
};
void configure_remote_access(RemoteAccessTimes times);

// What the relay setting asks for: an address, or the public tunnel (none).
// NOLM_RELAY when not blank, else the data directory's "relay-url"; the
// first line counts. Empty when it asks for the built-in relay and this
// build has none.
asio::awaitable<std::optional<std::string>> configured_relay();

// Stores the choice (a missing `tailscale` keeps the stored one), restarts
// serving from scratch and answers the status it announced. A settings file
// that cannot be read or written refuses the switch with its error and
// changes nothing else. Every switch and the resume run one at a time.
asio::awaitable<Result<RemoteAccessState>> remote_access_apply(bool on,
                                                               std::optional<bool> tailscale,
                                                               events::EventSink& sink);

// The headless start: the status's "tailscale" from the settings, and
// serving again when they have remote access on (nothing announced when off).
asio::awaitable<void> start_remote_access(events::EventSink& sink);

// The local server's token, for "remote_access_token" and the pairing link.
asio::awaitable<Result<std::string>> remote_access_token();

// Starts, once per process, the network watcher that wakes the relay client
// of remote access and nudges the reachability check.
void start_network_watch(events::EventSink& sink);

}  // namespace nolm::remote_access
