/*
 * Starts a share of one port: a local proxy is set up first, then a tunnel route to the proxy's
 * address, and last an entry in the share table that owns the proxy and knows how to close the
 * route. The proxy asks ServedCheck whether the session still serves the port, which runs the same
 * listing as the check at the start. Stops do not wait for the start lock; they are noticed by
 * comparing stop counts when the entry is inserted.
 */
#include "local_servers/share_port.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "analytics/feature_usage.h"
#include "local_servers/local_servers.h"
#include "local_servers/share_proxy.h"
#include "relay_bridge/share_table.h"
#include "runtime/async_mutex.h"
#include "runtime/background.h"
#include "tunnel_client/tunnels.h"

namespace nolm::local_servers {

namespace {

constexpr std::string_view kTunnel = "share";

std::mutex options_lock;  // guards options_value
SharePortOptions options_value;

// Returns a copy, so the lock is not held while a share is being started.
SharePortOptions options() {
  std::lock_guard lock(options_lock);
  return options_value;
}

bool serves(const std::vector<platform::LocalServer>& servers, std::uint16_t port) {
  return std::ranges::find(servers, port, &platform::LocalServer::port) != servers.end();
}

// Whether the port is still one of the session's, asked again at most every
// `fresh`: a program that took the port after the dev server stopped must not
// be reached through the link.
struct ServedCheck {
  std::string session_id;
  std::uint16_t port = 0;
  std::chrono::milliseconds fresh{2000};
  std::mutex lock;  // guards the two below
  std::optional<std::chrono::steady_clock::time_point> checked;
  bool served = false;

  asio::awaitable<bool> ask() {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard l(lock);
      // With the default of 2000 ms, an answer from 1500 ms ago is reused and one exactly 2000 ms
      // old is asked again.
      if (checked && now - *checked < fresh) co_return served;
    }
    // The mutex is not held across this wait, so calls that overlap may each run a listing, and
    // the last to finish sets the stored answer.
    auto servers = co_await list_local_servers(session_id);
    // A listing that fails counts as not served, and that answer is kept for the same time.
    bool answer = servers && serves(*servers, port);
    std::lock_guard l(lock);
    checked = std::chrono::steady_clock::now();
    served = answer;
    co_return answer;
  }
};

std::string route_key(const std::string& session_id, std::uint16_t port) {
  return session_id + ":" + std::to_string(port);
}

}  // namespace

void configure_share_port(SharePortOptions options) {
  std::lock_guard lock(options_lock);
  options_value = std::move(options);
}

boost::asio::awaitable<Result<std::string>> share_port(std::string session_id, std::string via,
                                                       std::uint16_t port) {
  // One start at a time in the whole process, through the tunnel's waits.
  static auto* start_lock = new runtime::AsyncMutex();
  auto guard = co_await start_lock->lock();
  // Looked up under the start lock, so a second call for the same port waits for the first and
  // then gets its link.
  for (const auto& share : relay_bridge::session_shares(session_id)) {
    if (share.port == port) co_return share.url;
  }
  // Read before the first wait of this start, so that a stop during the listing or the tunnel's
  // opening changes the counts compared at the insert.
  const relay_bridge::ShareStops stops = relay_bridge::share_stop_counts(session_id, port);
  auto servers_or = co_await list_local_servers(session_id);
  auto servers = CO_TRY(std::move(servers_or));
  if (!serves(servers, port)) {
    co_return std::unexpected("nothing in this session is serving port " + std::to_string(port) +
                              ". Only the session's own dev servers can be shared.");
  }

  const SharePortOptions settings = options();
  auto check = std::make_shared<ServedCheck>();
  check->session_id = session_id;
  check->port = port;
  check->fresh = settings.served_fresh;
  ProxyOptions proxy_options{.head = settings.head, .max_connections = settings.max_connections};
  proxy_options.still_served = [check] { return check->ask(); };
  // The proxy needs this cell before the link is known: the tunnel can be opened only once the
  // proxy has an address. The cell is filled below.
  auto link = std::make_shared<LinkCell>();
  auto proxy = serve_shared_port(link, port, std::move(proxy_options));
  if (!proxy) co_return std::unexpected(proxy.error());
  std::shared_ptr<ShareProxy> running = std::move(*proxy);
  const std::string local_address = running->local_address();
  const std::string key = route_key(session_id, port);

  auto opened_or =
      co_await tunnel_client::open_tunnel_route(std::string(kTunnel), key, local_address);
  // On failure the last reference to the proxy goes with this frame, and its destructor stops the
  // listener.
  auto opened = CO_TRY(std::move(opened_or));
  link->set(opened);

  relay_bridge::ShareEntry entry{.local_address = local_address, .url = opened, .proxy = running};
  entry.close_route = [key, local_address](std::shared_ptr<void> proxy) {
    // The values go in as parameters, which the coroutine's frame keeps. Captures would live in
    // the lambda, a temporary gone before the background work is done.
    runtime::spawn_background([](std::string key, std::string target,
                                 std::shared_ptr<void> proxy) -> asio::awaitable<void> {
      co_await tunnel_client::close_tunnel_route(std::string(kTunnel), key, target);
      proxy.reset();  // visitors lose the share only once no route leads to it
    }(key, local_address, std::move(proxy)));
  };
  // Leaves the entry as the holder of the proxy, so that this frame does not keep it alive after
  // the entry lets it go.
  running.reset();
  if (!relay_bridge::insert_share_unless_stopped(session_id, port, std::move(entry), stops.session,
                                                 stops.port)) {
    // The route is open but no entry was kept for it, so it is closed here before the refusal is
    // returned.
    co_await tunnel_client::close_tunnel_route(std::string(kTunnel), key, local_address);
    co_return std::unexpected(std::string("sharing was stopped before the link was ready"));
  }
  analytics::track_event("feature_used", {{"feature", "share"}, {"via", via}});
  co_return opened;
}

void stop_share(const std::string& session_id, std::uint16_t port) {
  relay_bridge::stop_share(session_id, port);
}

boost::asio::awaitable<bool> share_ready() {
  co_return co_await tunnel_client::tunnel_provisioned(std::string(kTunnel));
}

}  // namespace nolm::local_servers
