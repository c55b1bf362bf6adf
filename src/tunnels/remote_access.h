#pragma once
// Remote access of this server (the relay and Tailscale serve). Neither
// exists in this build yet: the status follows the settings and never has an
// address, and switching remote access on says it is not available.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "tunnels/tailscale_need.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::runtime {
class Notify;
}

namespace nolm::tunnels {

namespace asio = boost::asio;

// A copy of the current status, none before the service has one.
std::optional<RemoteAccessState> remote_access_state();

// Replaces the status (the service's own runs and tests).
void set_remote_access_state(std::optional<RemoteAccessState> state);

// Stores "remoteAccess" and "remoteTailscale" (kept as stored when
// `tailscale` is none), emits "remote_access_changed" and answers the new
// status. Switching on fails with "remote access is not
// available in this build yet." and changes nothing.
asio::awaitable<Result<RemoteAccessState>> remote_access_apply(bool on,
                                                               std::optional<bool> tailscale,
                                                               events::EventSink& sink);

// Wakes the service to check its state at once.
runtime::Notify& remote_access_recheck();

// The headless start's task: takes the status from the settings.
asio::awaitable<void> start_remote_access(events::EventSink& sink);

// Removes the "relay-url" file this run wrote; with no relay yet there is
// none to remove.
void remove_relay_url();

}  // namespace nolm::tunnels
