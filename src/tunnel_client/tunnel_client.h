#pragma once
// Our tunnel client, on the relay connection: each tunnel name has its own
// identity under the "tunnels" state folder, a certificate for every name
// under its host, and, once started, a route table that sends each visitor
// of "{label}.{host}" to a local address.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "relay/connection.h"
#include "relay/status.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

namespace nolm::tunnel_client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct TunnelIdentity {
  std::string hostname;
  std::string token;  // derives route labels; never shown or logged
};

enum class TunnelState { NotStarted, Connecting, Connected, Waiting, Stopped };

struct TunnelStatus {
  TunnelState state = TunnelState::NotStarted;
  std::optional<std::string> reason;   // of a stop
  std::vector<std::string> served;     // labels, while connected
  std::optional<std::string> address;  // "https://{host}[:port]", while connected
};
using StatusWatch = runtime::Watch<TunnelStatus>;

// label -> "host:port"
using RouteTable = std::map<std::string, std::string>;

// A running tunnel's events, none after the last; the ones that found the
// feed full are counted.
struct EventFeed {
  runtime::Queue<std::optional<relay::LinkEvent>> queue{256};
  std::atomic<uint64_t> lost{0};
  runtime::Watch<bool> written{false};  // set once the log wrote the last one
};

struct TunnelClient {
  fs::path state_folder;  // "tunnels" in the data directory
  std::string service;    // the relay address
  relay::RelayTimes times;
};

// The state folder made (0700).
Result<TunnelClient> make_tunnel_client(fs::path state_folder, std::string service,
                                        relay::RelayTimes times = {});

// None when nothing is saved for the name; an error when what is saved is
// incomplete or unusable (no "tunnel.json", no certificate for "*.{host}").
Result<std::optional<TunnelIdentity>> saved_identity(const TunnelClient& client,
                                                     std::string_view name);

// The saved identity when complete, else: attach with the name's keys, keep
// the host and the token (a new one: 32 random bytes, hex), ask for a
// certificate for "*.{host}" and save "certificate.pem" and "tunnel.json"
// (0600). None when `limit` passed first; "stopped" when `halt` was
// stopped first. Either way the attempt ends before this returns.
asio::awaitable<Result<std::optional<TunnelIdentity>>> provision_identity(
    const TunnelClient& client, std::string name, std::chrono::milliseconds limit,
    std::shared_ptr<relay::StopSwitch> halt = nullptr);

class RunningTunnel {
 public:
  struct State;
  explicit RunningTunnel(std::shared_ptr<State> state);
  // Stops the tunnel: its connection ends, its status and events end after.
  ~RunningTunnel();
  RunningTunnel(const RunningTunnel&) = delete;
  RunningTunnel& operator=(const RunningTunnel&) = delete;

  // Replaces every route; refused when a label is not a DNS label or a
  // target not "host:port".
  Result<void> set_routes(const RouteTable& routes);
  std::shared_ptr<StatusWatch> status() const;
  std::shared_ptr<EventFeed> events() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the tunnel of `identity` with `routes`: the client reconnects and
// keeps alive on its own until dropped.
Result<std::unique_ptr<RunningTunnel>> start_tunnel_client(const TunnelClient& client,
                                                           const TunnelIdentity& identity,
                                                           std::string name, RouteTable routes);

}  // namespace nolm::tunnel_client
