#pragma once
// The process-wide status of remote access, which the interface reads and
// "remote_access_changed" carries, with the few values that the switch and
// the serving task share: the "tunnel-url" file this process wrote, the
// pending announcement and the wake signal of a waiting Tailscale pass.
// The switch and the serving task themselves live in src/remote_access.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay_bridge/tailscale_need.h"

namespace nolm::events {
class EventSink;
}
namespace nolm::relay_bridge {

// A copy of the current status; none until the switch or the start-up
// resume has set one.
std::optional<RemoteAccessState> remote_access_state();

// Replaces the status whole (the switch, and tests).
void set_remote_access_state(std::optional<RemoteAccessState> state);

// Where announcements go; the process-wide sink until the switch names one.
void set_remote_access_sink(events::EventSink& sink);

// Replaces address, error and need; announces only when one of them changed.
void update_remote_access(std::optional<std::string> address, std::optional<std::string> error,
                          std::optional<TailscaleNeed> need);
// Replaces address and error (need kept) and always announces.
void set_remote_access_address(std::optional<std::string> address,
                               std::optional<std::string> error);
// Announces the current status; answers what it announced.
RemoteAccessState emit_remote_access_changed();

// Writes the "tunnel-url" file through `write` and, when it wrote, records
// it as this process's, both under the lock the delete below takes: a
// shutdown that comes as the file appears still finds it. Blocking.
void publish_tunnel_url_file(std::filesystem::path path, const std::function<bool()>& write);
// Forgets the recorded file without deleting it (the switch deletes the
// data directory's own "tunnel-url" afterwards).
void clear_tunnel_url_file();
// Deletes the recorded file, if any, and forgets it; failures ignored. The
// server calls it as it shuts down, `for_good`: nothing is published after.
// The user's "relay-url" is never touched.
void forget_tunnel_url_file(bool for_good = false);

// Set to the requested "on" by every switch; taken by the first publication.
void set_remote_access_announce(bool on);
bool take_remote_access_announce();

// A wake-up without payload: raised while nobody waits, it is kept once and
// ends the next wait at once. Its wait ends too when the waiting task is
// cancelled (a pass that remote access aborts).
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify_one();
  boost::asio::awaitable<void> notified();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Wakes a waiting Tailscale pass at once ("remote_access_fix" raises it).
WakeSignal& remote_access_recheck();

}  // namespace nolm::relay_bridge
