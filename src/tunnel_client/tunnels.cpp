#include "tunnel_client/tunnels.h"

#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <mutex>

#include "relay/support.h"
#include "runtime/async_mutex.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"

namespace nolm::tunnel_client {

namespace {

std::mutex settings_lock;  // guards settings_value
TunnelSettings settings_value;

TunnelSettings settings() {
  std::lock_guard lock(settings_lock);
  return settings_value;
}

// "90", or "0.3" for a limit scaled below a second.
std::string decimal(int64_t value, int64_t unit) {
  std::string out = std::to_string(value / unit);
  int64_t rest = value % unit;
  if (rest == 0) return out;
  std::string fraction;
  while (rest != 0 && fraction.size() < 6) {
    rest *= 10;
    fraction += static_cast<char>('0' + rest / unit);
    rest %= unit;
  }
  return out + "." + fraction;
}

// Copies a client's status into a tunnel slot's status until stopped; after
// stop() returns nothing more is written.
struct Mirror {
  std::mutex lock;  // guards stopped
  bool stopped = false;
  relay::StopSwitch wake;
  void stop() {
    {
      std::lock_guard l(lock);
      stopped = true;
    }
    wake.stop();
  }
};

asio::awaitable<void> run_mirror(std::shared_ptr<StatusWatch> source,
                                 std::shared_ptr<StatusWatch> slot,
                                 std::shared_ptr<Mirror> mirror) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto [current, version] = source->get();
    {
      std::lock_guard l(mirror->lock);
      if (mirror->stopped) co_return;
      slot->set(current);
    }
    auto woke = co_await runtime::on_strand(source->changed(version) || mirror->wake.wait());
    if (woke.index() == 1 || !std::get<0>(woke)) co_return;
  }
}

std::shared_ptr<Mirror> follow_tunnel_status(std::shared_ptr<StatusWatch> source,
                                             std::shared_ptr<StatusWatch> slot) {
  auto mirror = std::make_shared<Mirror>();
  asio::co_spawn(runtime::Runtime::global().executor(), run_mirror(source, slot, mirror),
                 [](std::exception_ptr) {});
  return mirror;
}

struct TunnelSlot {
  runtime::AsyncMutex lock;  // held across provisioning and starts, not the route wait
  // The fields below are touched only with `lock` held.
  std::unique_ptr<RunningTunnel> client;
  std::optional<TunnelClient> tunnel_client;
  std::optional<TunnelIdentity> identity;
  std::string name;
  RouteTable routes;
  std::shared_ptr<Mirror> mirror;
  // The event feeds of clients dropped or replaced, until written.
  std::vector<std::shared_ptr<EventFeed>> retired;
  // Read by waiters without the lock; replaced never, set by the mirror.
  const std::shared_ptr<StatusWatch> slot = std::make_shared<StatusWatch>();

  // Stopped by stop_tunnel, then replaced: what began before a stop sees it
  // while it still waits for `lock` or for the relay.
  std::mutex halt_lock;  // guards halt
  std::shared_ptr<relay::StopSwitch> halt = std::make_shared<relay::StopSwitch>();
  std::shared_ptr<relay::StopSwitch> current_halt() {
    std::lock_guard l(halt_lock);
    return halt;
  }
  std::shared_ptr<relay::StopSwitch> take_halt() {
    std::lock_guard l(halt_lock);
    return std::exchange(halt, std::make_shared<relay::StopSwitch>());
  }

  void retire(const std::unique_ptr<RunningTunnel>& old) {
    if (!old) return;
    std::erase_if(retired, [](const auto& feed) { return feed->written.get().first; });
    retired.push_back(old->events());
  }

  void drop_client() {
    if (mirror) mirror->stop();
    mirror.reset();
    retire(client);
    client.reset();
    routes.clear();
    // The stop is told to waiters here: the mirror is gone.
    slot->set(TunnelStatus{TunnelState::Stopped});
  }
};

TunnelSlot& slot_for(std::string_view name) {
  static auto* remote = new TunnelSlot();
  static auto* share = new TunnelSlot();
  return name == "remote" ? *remote : *share;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The relay is the tunnel service. The word that asks for the public
// tunnel names no address: a relay address in the other place (NOLM_RELAY,
// then "relay-url") is used, else the built-in one.
std::string service_address(const std::filesystem::path& data_dir) {
  if (auto service = settings().service) return *service;
  if (auto env = relay::relay_from_environment()) {
    if (auto address = relay::relay_address(*env)) return *address;
  }
  auto address = relay::relay_address(read_text_file(data_dir / "relay-url"));
  return address ? *address : std::string(relay::built_in_relay());
}

void log(std::string_view area, std::string_view text) { relay::tunnel_log(area, text); }

asio::awaitable<Result<TunnelIdentity>> provision_tunnel(
    const TunnelClient& client, const std::string& name,
    const std::shared_ptr<relay::StopSwitch>& halt) {
  const auto limit = settings().provision;
  auto provisioned = co_await provision_identity(client, name, limit, halt);
  if (!provisioned)
    co_return std::unexpected(with_cause("could not set up the tunnel", provisioned.error()));
  if (!*provisioned) {
    discard_unfinished_tunnel(client.state_folder, name);
    co_return std::unexpected("the relay did not issue the tunnel's certificate in " +
                              decimal(limit.count(), 60000) + " minutes; try again");
  }
  co_return **provisioned;
}

// A switch stopped as soon as `a` or `b` is; its watcher ends with `done`.
std::shared_ptr<relay::StopSwitch> either_stop(std::shared_ptr<relay::StopSwitch> a,
                                               std::shared_ptr<relay::StopSwitch> b,
                                               std::shared_ptr<relay::StopSwitch> done) {
  using namespace asio::experimental::awaitable_operators;
  auto out = std::make_shared<relay::StopSwitch>();
  auto watch = [](std::shared_ptr<relay::StopSwitch> a, std::shared_ptr<relay::StopSwitch> b,
                  std::shared_ptr<relay::StopSwitch> done,
                  std::shared_ptr<relay::StopSwitch> out) -> asio::awaitable<void> {
    auto first = co_await runtime::on_strand(a->wait() || b->wait() || done->wait());
    if (first.index() != 2) out->stop();
  };
  asio::co_spawn(runtime::Runtime::global().executor(), watch(a, b, done, out),
                 [](std::exception_ptr) {});
  return out;
}

std::string link_of(const std::string& label, const std::string& address) {
  std::string_view host = address;
  if (host.starts_with("https://")) host.remove_prefix(8);
  return "https://" + label + "." + std::string(host);
}

}  // namespace

void configure_tunnels(TunnelSettings settings) {
  std::lock_guard lock(settings_lock);
  settings_value = std::move(settings);
}

std::string route_label(std::string_view identity, std::string_view name) {
  std::string input(identity);
  input.push_back('\0');
  input.append(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void discard_unfinished_tunnel(const std::filesystem::path& state_folder, std::string_view key) {
  const auto folder = state_folder / key;
  std::error_code ec;
  for (const char* kept : {"tunnel.json", "certificate.pem"}) {
    bool there = std::filesystem::exists(folder / kept, ec);
    if (ec || there) return;
  }
  std::filesystem::remove_all(folder, ec);
}

asio::awaitable<Result<TunnelClient>> tunnel_client() {
  auto data_dir_or = co_await store::resolve_data_dir();
  auto data_dir = CO_TRY(std::move(data_dir_or));
  std::string service = service_address(data_dir);
  if (service.empty())
    co_return std::unexpected(
        std::string("this build has no relay address: set NOLM_RELAY or relay-url"));
  co_return make_tunnel_client(data_dir / "tunnels", std::move(service), settings().times);
}

asio::awaitable<bool> tunnel_provisioned(std::string name) {
  auto client = co_await tunnel_client();
  if (!client) co_return false;
  auto saved = saved_identity(*client, name);
  co_return saved && saved->has_value();
}

asio::awaitable<void> warm_tunnel(std::string name, std::shared_ptr<relay::StopSwitch> cancel) {
  auto& r = slot_for(name);
  auto halt = r.current_halt();
  std::shared_ptr<relay::StopSwitch> done;
  if (cancel) {
    done = std::make_shared<relay::StopSwitch>();
    halt = either_stop(halt, cancel, done);
  }
  struct Done {
    std::shared_ptr<relay::StopSwitch> done;
    ~Done() {
      if (done) done->stop();
    }
  } ends{done};
  auto guard = co_await r.lock.lock();
  if (halt->stopped()) co_return;
  auto client = co_await tunnel_client();
  if (!client) {
    log(name, "could not warm: " + client.error());
    co_return;
  }
  if (auto saved = saved_identity(*client, name); saved && *saved) co_return;
  auto provisioned = co_await provision_tunnel(*client, name, halt);
  if (provisioned)
    log(name, "provisioned");
  else
    log(name, "could not warm: " + provisioned.error());
}

asio::awaitable<Result<std::string>> open_tunnel_route(std::string name, std::string key,
                                                       std::string target) {
  using namespace asio::experimental::awaitable_operators;
  auto& r = slot_for(name);
  auto halt = r.current_halt();
  auto guard = co_await r.lock.lock();
  if (halt->stopped()) co_return std::unexpected(std::string("the tunnel was stopped"));
  if (!r.client) {
    auto client_or = co_await tunnel_client();
    auto client = CO_TRY(std::move(client_or));
    auto identity_or = co_await provision_tunnel(client, name, halt);
    auto identity = CO_TRY(std::move(identity_or));
    if (halt->stopped()) co_return std::unexpected(std::string("the tunnel was stopped"));
    auto running = CO_TRY(start_tunnel_client(client, identity, name, {}));
    spawn_tunnel_events(name, running->events());
    r.slot->set(running->status()->get().first);
    r.mirror = follow_tunnel_status(running->status(), r.slot);
    r.client = std::move(running);
    r.tunnel_client = client;
    r.identity = identity;
    r.name = name;
    r.routes.clear();
    start_network_watch();
  }
  const std::string label = route_label(r.identity->token, key);
  r.routes[label] = target;
  CO_TRY_VOID(r.client->set_routes(r.routes));
  auto slot = r.slot;
  guard.unlock();

  const auto limit = settings().route;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waited = co_await runtime::on_strand(wait_route_attached(*slot, label) ||
                                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() == 1) {
    co_await close_tunnel_route(name, key, target);
    co_return std::unexpected("the relay did not attach the link in " +
                              decimal(limit.count(), 1000) + "s; try again");
  }
  auto served = std::get<0>(std::move(waited));
  if (!served) {
    auto again = co_await r.lock.lock();
    if (r.client) r.drop_client();
    co_return std::unexpected(served.error());
  }
  auto address = slot->get().first.address;
  co_return link_of(label, address.value_or(""));
}

asio::awaitable<void> close_tunnel_route(std::string name, std::string key,
                                         std::optional<std::string> expected) {
  auto& r = slot_for(name);
  auto guard = co_await r.lock.lock();
  if (!r.client) co_return;
  const std::string label = route_label(r.identity->token, key);
  auto it = r.routes.find(label);
  if (it == r.routes.end()) co_return;
  if (expected && it->second != *expected) co_return;
  r.routes.erase(it);
  if (!r.routes.empty()) {
    (void)r.client->set_routes(r.routes);
    co_return;
  }
  r.drop_client();
}

asio::awaitable<void> stop_tunnel(std::string name) {
  auto& r = slot_for(name);
  r.take_halt()->stop();
  std::vector<std::shared_ptr<EventFeed>> feeds;
  {
    auto guard = co_await r.lock.lock();
    if (r.client) r.drop_client();
    feeds = std::exchange(r.retired, {});
  }
  // Until their last lines are written: nothing of them follows the stop.
  for (const auto& events : feeds) {
    while (true) {
      auto [written, version] = events->written.get();
      if (written || !co_await events->written.changed(version)) break;
    }
  }
}

asio::awaitable<void> stop_started_tunnels() {
  for (const char* slot : {"remote", "share"}) {
    auto& r = slot_for(slot);
    std::optional<std::string> running;
    {
      auto guard = co_await r.lock.lock();
      if (r.client) running = r.name;
    }
    if (running) co_await stop_tunnel(*running);
  }
}

std::shared_ptr<StatusWatch> tunnel_status_slot(std::string_view name) {
  return slot_for(name).slot;
}

std::optional<std::string> tunnel_event_text(const relay::LinkEvent& event) {
  using namespace relay::link_event;
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Connecting>) {
          return "connecting to the relay, attempt " + std::to_string(e.attempt);
        } else if constexpr (std::is_same_v<E, Connected>) {
          std::string out = "connected, session " + e.session + ", serving ";
          for (size_t i = 0; i < e.served.size(); ++i) out += (i ? " " : "") + e.served[i];
          return out;
        } else if constexpr (std::is_same_v<E, Dropped>) {
          return "dropped: " + e.reason;
        } else if constexpr (std::is_same_v<E, Reconnecting>) {
          return "reconnecting in " + std::to_string(e.delay_ms) + "ms, attempt " +
                 std::to_string(e.attempt);
        } else if constexpr (std::is_same_v<E, VisitorArrived>) {
          return "visitor " + std::to_string(e.id) + " from " + e.address;
        } else if constexpr (std::is_same_v<E, VisitorClosed>) {
          if (!e.reason) return std::nullopt;
          return "visitor " + std::to_string(e.id) + " closed: " + *e.reason;
        } else if constexpr (std::is_same_v<E, CertificateRenewed>) {
          return "certificate renewed, expires " + e.expires;
        } else {
          return "stopped: " + e.reason.value_or("closed");
        }
      },
      event);
}

void spawn_tunnel_events(std::string area, std::shared_ptr<EventFeed> events) {
  auto task = [](std::string area, std::shared_ptr<EventFeed> events) -> asio::awaitable<void> {
    while (auto item = co_await events->queue.pop()) {
      if (!*item) break;
      if (uint64_t lost = events->lost.exchange(0))
        log(area, std::to_string(lost) + " events not logged");
      if (auto text = tunnel_event_text(**item)) log(area, *text);
    }
    events->written.set(true);
  };
  asio::co_spawn(runtime::Runtime::global().executor(), task(std::move(area), std::move(events)),
                 [](std::exception_ptr) {});
}

asio::awaitable<Result<void>> wait_route_attached(StatusWatch& slot, std::string label) {
  while (true) {
    auto [current, version] = slot.get();
    if (current.state == TunnelState::Connected &&
        std::find(current.served.begin(), current.served.end(), label) != current.served.end())
      co_return Result<void>{};
    if (current.state == TunnelState::Stopped)
      co_return std::unexpected("the tunnel stopped: " + current.reason.value_or(""));
    if (!co_await slot.changed(version))
      co_return std::unexpected(std::string("the tunnel stopped"));
  }
}

void start_network_watch() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  auto task = [](relay::NetwatchOptions options) -> asio::awaitable<void> {
    auto changes = relay::netwatch_subscribe(std::move(options));
    while (auto reason = co_await changes.next()) {
      co_await reconnect_tunnel_kind("remote", *reason);
      co_await reconnect_tunnel_kind("share", *reason);
    }
  };
  asio::co_spawn(runtime::Runtime::global().executor(), task(settings().netwatch),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> reconnect_tunnel_kind(std::string kind, relay::NetChange reason) {
  auto& r = slot_for(kind);
  auto guard = co_await r.lock.lock();
  if (!r.client || !r.tunnel_client) co_return;
  const auto state = r.client->status()->get().first.state;
  if (state == TunnelState::NotStarted || state == TunnelState::Stopped) co_return;
  if (state == TunnelState::Connected && reason == relay::NetChange::NetworkChanged) co_return;
  const std::string why(relay::wake_text(reason));
  auto saved = saved_identity(*r.tunnel_client, r.name);
  Result<std::unique_ptr<RunningTunnel>> fresh = std::unexpected(std::string("no saved identity"));
  if (!saved)
    fresh = std::unexpected(saved.error());
  else if (*saved)
    fresh = start_tunnel_client(*r.tunnel_client, **saved, r.name, r.routes);
  if (!fresh) {
    log(kind, why + ", could not reconnect: " + fresh.error());
    co_return;
  }
  log(kind, why + ", reconnecting now");
  spawn_tunnel_events(kind, (*fresh)->events());
  if (r.mirror) r.mirror->stop();
  r.mirror = follow_tunnel_status((*fresh)->status(), r.slot);
  r.identity = **saved;
  r.retire(r.client);
  r.client = std::move(*fresh);
}

}  // namespace nolm::tunnel_client
