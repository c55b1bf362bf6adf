#include "tunnels/remote_access.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "runtime/notify.h"
#include "settings/settings.h"

namespace nolm::tunnels {
namespace {

constexpr const char* kNotAvailable = "remote access is not available in this build yet.";

struct Service {
  std::mutex mutex;
  std::optional<RemoteAccessState> state;
};

Service& service() {
  static Service* s = new Service();
  return *s;
}

// What the settings ask for, as far as this build can give it.
RemoteAccessState state_for(bool on, bool tailscale) {
  RemoteAccessState state;
  state.on = on;
  state.tailscale = tailscale;
  if (on) state.error = kNotAvailable;
  return state;
}

}  // namespace

std::optional<RemoteAccessState> remote_access_state() {
  std::lock_guard lock(service().mutex);
  return service().state;
}

void set_remote_access_state(std::optional<RemoteAccessState> state) {
  std::lock_guard lock(service().mutex);
  service().state = std::move(state);
}

asio::awaitable<Result<RemoteAccessState>> remote_access_apply(bool on,
                                                               std::optional<bool> tailscale,
                                                               events::EventSink& sink) {
  if (on) co_return std::unexpected(std::string(kNotAvailable));
  auto change = [tailscale](settings::AppSettings& s) {
    s.remoteAccess = false;
    if (tailscale) s.remoteTailscale = *tailscale;
  };
  auto stored = co_await settings::update_settings(std::move(change));
  if (!stored) co_return std::unexpected(stored.error());
  RemoteAccessState state = state_for(false, stored->remoteTailscale);
  set_remote_access_state(state);
  sink.emit("remote_access_changed", remote_access_state_value(state));
  co_return state;
}

runtime::Notify& remote_access_recheck() {
  static runtime::Notify* notify = new runtime::Notify();
  return *notify;
}

asio::awaitable<void> start_remote_access(events::EventSink&) {
  settings::AppSettings settings = co_await settings::load_settings();
  set_remote_access_state(state_for(settings.remoteAccess, settings.remoteTailscale));
}

void remove_relay_url() {}

}  // namespace nolm::tunnels
