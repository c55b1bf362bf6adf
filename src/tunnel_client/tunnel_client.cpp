/*
 * Gives a tunnel name its identity on disk and runs the tunnel on a relay connection. Provisioning
 * attaches once, without routes, until the relay reports a hostname and an address, ends that
 * connection and then saves the registration. A started tunnel runs two background coroutines: the
 * relay supervisor, and a mirror that turns relay status and route changes into the tunnel's own
 * status. Both go on until the relay side ends, which dropping the RunningTunnel requests. The
 * route table is shared between callers and the connection, so it is touched under its lock once
 * the tunnel runs.
 */
#include "tunnel_client/tunnel_client.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/path_id.h"
#include "relay/identity.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "store/utilities.h"

namespace nolm::tunnel_client {

namespace {

constexpr std::string_view kRegistration = "tunnel.json";
constexpr std::string_view kCertificate = "certificate.pem";

// Capitals are refused because visitors' names are lowercased before the lookup, so a label with
// capitals would not be found. A dot is refused too: a route covers one level under the host.
bool dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char ch : label) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool host_port(std::string_view target) {
  // The last colon splits host from port, so "[::1]:8080" passes with "8080" as its port.
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
  for (char ch : target.substr(colon + 1))
    if (ch < '0' || ch > '9') return false;
  return target.size() - colon - 1 <= 5;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The certificate is requested and later checked under this same name; the two must stay alike.
std::string wildcard(std::string_view host) { return "*." + std::string(host); }

// 64 hex digits from 32 random bytes, or an empty string when the generator fails, which the
// caller has to check.
std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<TunnelIdentity> read_registration(const fs::path& folder) {
  auto text = read_whole(folder / kRegistration);
  if (!text) return std::unexpected(std::string("tunnel.json is missing"));
  // Parsing without exceptions turns broken text into a value that is not an object, so one test
  // covers both. The contains tests come before the lookups, since [] on a missing key would add
  // it.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object() || !value.contains("hostname") || !value.contains("token") ||
      !value["hostname"].is_string() || !value["token"].is_string())
    return std::unexpected(std::string("tunnel.json is unreadable"));
  TunnelIdentity out{value["hostname"].get<std::string>(), value["token"].get<std::string>()};
  if (out.hostname.empty() || out.token.empty())
    return std::unexpected(std::string("tunnel.json is unreadable"));
  return out;
}

// The setup shared by provisioning and running. Its route finds no target for any visitor;
// start_tunnel_client puts the table lookup in its place.
relay::RelayContext relay_client_for(const TunnelClient& client, const std::string& name) {
  relay::RelayContext rc;
  rc.relay = client.service;
  rc.folder = client.state_folder / name;
  rc.times = client.times;
  rc.certificate_name = [](std::string_view host) { return wildcard(host); };
  rc.certificate_file = std::string(kCertificate);
  rc.route = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  rc.log_area = name;
  return rc;
}

}  // namespace

Result<TunnelClient> make_tunnel_client(fs::path state_folder, std::string service,
                                        relay::RelayTimes times) {
  std::error_code ec;
  fs::create_directories(state_folder, ec);
  if (ec) return std::unexpected(with_cause("could not make the tunnel folder", ec.message()));
  // Set separately because create_directories leaves the mode of an existing folder as it was.
  if (::chmod(state_folder.c_str(), 0700) != 0)
    return std::unexpected(with_cause("could not make the tunnel folder", std::strerror(errno)));
  return TunnelClient{std::move(state_folder), std::move(service), times};
}

Result<std::optional<TunnelIdentity>> saved_identity(const TunnelClient& client,
                                                     std::string_view name) {
  // The name becomes a folder under the state folder, so it has to pass as a path id before it is
  // joined.
  auto safe = PathId::of(name, PathIdForm::tunnel);
  if (!safe) return std::unexpected("not a tunnel name: " + std::string(name));
  const fs::path folder = client.state_folder / safe->text();
  std::error_code ec;
  bool registered = fs::exists(folder / kRegistration, ec);
  if (ec) return std::unexpected(with_cause("could not read the tunnel folder", ec.message()));
  bool certified = fs::exists(folder / kCertificate, ec);
  if (ec) return std::unexpected(with_cause("could not read the tunnel folder", ec.message()));
  // None means that both files are absent. With one of them there, the checks below report what is
  // missing: a certificate alone gives "tunnel.json is missing".
  if (!registered && !certified) return std::nullopt;
  auto identity = TRY(read_registration(folder));
  auto pem = read_whole(folder / kCertificate);
  if (!pem) return std::unexpected(std::string("certificate.pem is missing"));
  auto check =
      relay::check_certificate(*pem, wildcard(identity.hostname), std::chrono::system_clock::now());
  if (!check) return std::unexpected(with_cause("certificate.pem is unreadable", check.error()));
  if (*check == relay::CertificateCheck::Unusable)
    return std::unexpected("certificate.pem is not for *." + identity.hostname);
  if (!fs::exists(folder / "identity.pk8", ec))
    return std::unexpected(std::string("identity.pk8 is missing"));
  return identity;
}

asio::awaitable<Result<std::optional<TunnelIdentity>>> provision_identity(
    const TunnelClient& client, std::string name, std::chrono::milliseconds limit,
    std::shared_ptr<relay::StopSwitch> halt) {
  using namespace asio::experimental::awaitable_operators;
  auto safe = PathId::of(name, PathIdForm::tunnel);
  if (!safe) co_return std::unexpected("not a tunnel name: " + name);
  // A saved identity that is incomplete or unusable is treated like none here, and the name is
  // provisioned again.
  if (auto saved = saved_identity(client, name); saved && *saved) co_return **saved;
  const fs::path folder = client.state_folder / safe->text();
  std::string token;
  // A readable registration keeps its token even if the certificate is gone, so labels derived
  // from the token stay the same.
  if (auto registered = read_registration(folder)) token = registered->token;
  if (token.empty()) token = new_token();
  if (token.empty()) co_return std::unexpected(std::string("could not make a token"));

  relay::RelayContext rc = relay_client_for(client, name);
  // The supervisor gets a copy of the context; status and stop are pointers, so this coroutine and
  // that copy share them.
  auto status = rc.status;
  auto stop = rc.stop;
  auto done = std::make_shared<runtime::Queue<int>>();
  // The handler also runs when the supervisor throws, so the wait on done below ends in that case
  // too.
  asio::co_spawn(runtime::Runtime::global().executor(), relay::relay_supervisor(rc),
                 [done](std::exception_ptr) { done->try_push(0); });
  if (!halt) halt = std::make_shared<relay::StopSwitch>();
  // Armed once, outside the loop: status changes restart the wait but do not extend the limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Result<std::optional<TunnelIdentity>> out = std::optional<TunnelIdentity>();
  while (true) {
    if (halt->stopped()) {
      out = std::unexpected(std::string("stopped"));
      break;
    }
    auto [current, version] = status->get();
    // Attached alone is not enough; the address and hostname may follow in a later status.
    if (current.state == relay::RelayState::Attached && current.address && current.hostname) {
      out = std::optional<TunnelIdentity>(TunnelIdentity{*current.hostname, token});
      break;
    }
    if (current.state == relay::RelayState::Stopped) {
      out = std::unexpected(with_cause("could not attach", current.message.value_or("stopped")));
      break;
    }
    // The index follows the order of the operands: 0 for a status change, 1 for the timer, 2 for
    // halt. A halt goes round the loop and is answered by the test at its top.
    auto first = co_await runtime::on_strand(
        status->changed(version) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
        halt->wait());
    if (first.index() == 1) break;  // out of time: none
  }
  // Reached on success, failure, timeout and halt alike. Waiting for done means the supervisor has
  // ended before tunnel.json is written or the caller tries the name again.
  stop->stop();
  co_await done->pop();
  if (out && *out) {
    nlohmann::json registration = {{"hostname", (*out)->hostname}, {"token", (*out)->token}};
    if (auto saved = store::write_atomic_sync(folder / kRegistration, registration.dump()); !saved)
      co_return std::unexpected(with_cause("could not save tunnel.json", saved.error()));
  }
  co_return out;
}

// Held by the RunningTunnel and by the mirror coroutine, so it outlives the handle until the
// mirror has published the end.
struct RunningTunnel::State {
  relay::RelayContext rc;
  std::mutex routes_lock;  // guards routes
  RouteTable routes;
  runtime::Watch<uint64_t> route_changes;
  std::shared_ptr<StatusWatch> status = std::make_shared<StatusWatch>();
  std::shared_ptr<EventFeed> events = std::make_shared<EventFeed>();

  // A copy taken under the lock, so the status can be built without holding it.
  std::vector<std::string> labels() {
    std::lock_guard lock(routes_lock);
    std::vector<std::string> out;
    for (const auto& [label, target] : routes) out.push_back(label);
    return out;
  }
};

namespace {
Result<void> apply_routes(RunningTunnel::State& state, const RouteTable& routes) {
  // The whole table is checked before it is stored: one bad entry leaves the old routes in force.
  // An empty table passes and removes them all.
  for (const auto& [label, target] : routes) {
    if (!dns_label(label)) return std::unexpected("route refused: not a DNS label: " + label);
    if (!host_port(target)) return std::unexpected("route refused: not host:port: " + target);
  }
  {
    std::lock_guard lock(state.routes_lock);
    state.routes = routes;
  }
  // Counted up after the table is in place, so the mirror wakes to the new labels.
  state.route_changes.modify([](uint64_t& n) { ++n; });
  return {};
}
}  // namespace

RunningTunnel::RunningTunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Signals the stop and does not wait for it. Pointers from status() and events() stay valid and
// still receive the end.
RunningTunnel::~RunningTunnel() { state_->rc.stop->stop(); }

Result<void> RunningTunnel::set_routes(const RouteTable& routes) {
  return apply_routes(*state_, routes);
}

std::shared_ptr<StatusWatch> RunningTunnel::status() const { return state_->status; }
std::shared_ptr<EventFeed> RunningTunnel::events() const { return state_->events; }

namespace {

TunnelStatus tunnel_status_of(const relay::RelayStatus& relay, std::vector<std::string> labels) {
  switch (relay.state) {
    case relay::RelayState::Starting:
      return {TunnelState::Connecting};
    case relay::RelayState::Attached:
      // The relay forwards every name under the host once the certificate
      // for all of them is in place.
      if (!relay.address) return {TunnelState::Connecting};
      return {TunnelState::Connected, std::nullopt, std::move(labels), relay.address};
    case relay::RelayState::Retrying:
      // A retry carries its message as the reason too, not just a stop.
      return {TunnelState::Waiting, relay.message};
    case relay::RelayState::Stopped:
      return {TunnelState::Stopped, relay.message};
  }
  return {};
}

asio::awaitable<void> mirror_relay_status(std::shared_ptr<RunningTunnel::State> state) {
  using namespace asio::experimental::awaitable_operators;
  auto& relay_status = *state->rc.status;
  while (true) {
    auto [current, version] = relay_status.get();
    // The route version is read before the labels are copied, so a table stored in between still
    // counts as a change and is published on the next pass.
    auto [count, route_version] = state->route_changes.get();
    state->status->set(tunnel_status_of(current, state->labels()));
    if (relay_status.closed()) break;
    auto woke = co_await runtime::on_strand(relay_status.changed(version) ||
                                            state->route_changes.changed(route_version));
    // The closing ended the wait, so the final relay status is published once more before leaving;
    // otherwise watchers could be left with the state from before the stop.
    if (woke.index() == 0 && !std::get<0>(woke) && relay_status.closed()) {
      state->status->set(tunnel_status_of(relay_status.get().first, state->labels()));
      break;
    }
  }
  state->status->close();
}

}  // namespace

Result<std::unique_ptr<RunningTunnel>> start_tunnel_client(const TunnelClient& client,
                                                           const TunnelIdentity& identity,
                                                           std::string name, RouteTable routes) {
  if (!is_path_id(name, PathIdForm::tunnel)) return std::unexpected("not a tunnel name: " + name);
  auto state = std::make_shared<RunningTunnel::State>();
  state->rc = relay_client_for(client, name);
  // The state owns the context and with it the route function. A strong pointer in there would be
  // a cycle and keep the state alive for good.
  std::weak_ptr<RunningTunnel::State> weak = state;
  const std::string host = lower(identity.hostname);
  state->rc.route = [weak, host](std::string_view sni,
                                 std::string_view) -> std::optional<std::string> {
    auto state = weak.lock();
    if (!state) return std::nullopt;
    std::string name = lower(sni);
    const std::string suffix = "." + host;
    // The suffix includes the dot. With host "h.example" the suffix has 10 characters:
    // "A.H.Example" becomes "a.h.example" and gives label "a", while "h.example" itself and
    // "xh.example" find no route.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::string label = name.substr(0, name.size() - suffix.size());
    std::lock_guard lock(state->routes_lock);
    auto it = state->routes.find(label);
    if (it == state->routes.end()) return std::nullopt;
    return it->second;
  };
  auto events = state->events;
  state->rc.on_event = [events](relay::LinkEvent event) {
    // try_push does not wait, so a slow reader loses events and does not hold up the connection.
    if (!events->queue.try_push(std::move(event))) ++events->lost;
  };
  // Done before anything is spawned: refused routes return an error with no connection started.
  TRY(apply_routes(*state, routes));
  auto executor = runtime::Runtime::global().executor();
  auto relay_status = state->rc.status;
  asio::co_spawn(executor, relay::relay_supervisor(state->rc),
                 [relay_status, events](std::exception_ptr) {
                   // Closing the relay status is what lets the mirror finish, close the tunnel's
                   // status and release its hold on the state.
                   relay_status->close();
                   // The end after the last event, so the log still writes it.
                   if (!events->queue.try_push(std::nullopt)) events->queue.close();
                 });
  asio::co_spawn(executor, mirror_relay_status(state), [](std::exception_ptr) {});
  return std::make_unique<RunningTunnel>(state);
}

}  // namespace nolm::tunnel_client
