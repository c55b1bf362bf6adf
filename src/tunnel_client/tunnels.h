#pragma once
// Tunnels by name: the "remote" slot and the share slot (every other name),
// each starting its tunnel with the first route and stopping it with the
// last; provisioning ahead of time; the tunnel log of each running client;
// reconnects after the network changed or the machine woke.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "relay/netwatch.h"
#include "tunnel_client/tunnel_client.h"

namespace nolm::tunnel_client {

// The limits and addresses of the tunnels, set once before the first use.
struct TunnelSettings {
  // The relay address; by default NOLM_RELAY, else the data directory's
  // "relay-url", else the built-in relay.
  std::optional<std::string> service;
  std::chrono::milliseconds provision{300000};
  std::chrono::milliseconds route{90000};
  relay::RelayTimes times;
  relay::NetwatchOptions netwatch;
};
void configure_tunnels(TunnelSettings settings);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the token, a
// zero byte and the key. A route's label under its tunnel's token.
std::string route_label(std::string_view token, std::string_view key);
// Removes `state_folder`/`name` with all in it unless "tunnel.json" or
// "certificate.pem" is there or that cannot be told; failures ignored.
void discard_unfinished_tunnel(const std::filesystem::path& state_folder, std::string_view name);

// A client on the "tunnels" folder of the data directory and the relay.
asio::awaitable<Result<TunnelClient>> tunnel_client();

// True only for a complete saved identity of the name.
asio::awaitable<bool> tunnel_provisioned(std::string name);
// Provisions the name's tunnel so that its first route opens fast; tells
// only the tunnel log ("provisioned", "could not warm: …"). Given up once
// `cancel` or the name's stop_tunnel is stopped.
asio::awaitable<void> warm_tunnel(std::string name,
                                  std::shared_ptr<relay::StopSwitch> cancel = nullptr);
// Publishes `target` ("host:port") under `key` on the named tunnel, starting
// it when needed; the link once the relay serves the route.
asio::awaitable<Result<std::string>> open_tunnel_route(std::string name, std::string key,
                                                       std::string target);
// Withdraws the key's route (only while it still points at `expected`, when
// given); the last route stops the tunnel. Never fails.
asio::awaitable<void> close_tunnel_route(std::string name, std::string key,
                                         std::optional<std::string> expected);

// Ends the name's tunnel for its owner (and tests): a provisioning or open
// begun before fails with "stopped", the running client and its reconnects
// end and every route is gone; returns once the last line of every client
// it ever ran was written. The next open starts afresh. Never fails.
asio::awaitable<void> stop_tunnel(std::string name);

// stop_tunnel for each tunnel this process has running (the remote one, the
// share one); for the server's shutdown, so that none outlives it.
asio::awaitable<void> stop_started_tunnels();

// The running tunnel's status slot of a name, for tests: none before a start.
std::shared_ptr<StatusWatch> tunnel_status_slot(std::string_view name);

// Writes a client's events through the tunnel log of `area` until they end.
void spawn_tunnel_events(std::string area, std::shared_ptr<EventFeed> events);
// The event's line; none for a visitor closed without a reason.
std::optional<std::string> tunnel_event_text(const relay::LinkEvent& event);

// Success once the slot is connected and serves `label`; "the tunnel
// stopped: {reason}" once stopped, "the tunnel stopped" when it closed.
asio::awaitable<Result<void>> wait_route_attached(StatusWatch& slot, std::string label);

// Starts, once per process, the task that reconnects tunnels after network
// changes.
void start_network_watch();
// A connected client only after a wake; a connecting or waiting one after
// either reason.
asio::awaitable<void> reconnect_tunnel_kind(std::string kind, relay::NetChange reason);

}  // namespace nolm::tunnel_client
