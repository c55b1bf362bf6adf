#pragma once
// The relay client: one connection to the relay's bridge (connect, the
// challenge, the signed attach, then streams, certificates and liveness
// until it ends), and the supervisor that loads the keys and reconnects
// with back-off for the life of remote access.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/identity.h"
#include "relay/status.h"

namespace nolm::relay {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Every limit of the client in one place, so tests can scale them down.
struct RelayTimes {
  milliseconds connect{10000};
  milliseconds challenge{10000};
  milliseconds attach{10000};
  milliseconds tls_handshake{10000};  // a visitor's
  milliseconds silence{30000};        // nothing received: the link is dropped
  milliseconds probe{5000};           // after a network change
  milliseconds ping{10000};
  milliseconds renewal{std::chrono::hours(6)};
  milliseconds certificate_backoff{30000};
  milliseconds certificate_backoff_cap{900000};
  milliseconds reconnect_base{250};
  milliseconds reconnect_cap{8000};
  milliseconds lasting{30000};  // a connection this long resets the attempt count
  size_t max_visitors = 2048;
};

struct RelayContext {
  std::string relay;             // the relay address (relay_address)
  std::filesystem::path folder;  // "relay" in the data directory
  std::string target;            // host:port of the local server
  std::string version = "0.38.1";
  RelayTimes times;
  std::function<uint32_t()> draw;                              // 0..999; a random one when empty
  std::function<std::chrono::system_clock::time_point()> now;  // certificate checks
  std::shared_ptr<StatusWatch> status = std::make_shared<StatusWatch>();
  std::shared_ptr<WakeSlot> wake = std::make_shared<WakeSlot>();  // filled by the network watcher
  std::shared_ptr<StopSwitch> stop = std::make_shared<StopSwitch>();

  // A tunnel's client sets these. The name its certificates are for, from
  // the attached host ("*.{host}"); the host itself when empty.
  std::function<std::string(std::string_view host)> certificate_name;
  std::string certificate_file = "cert.pem";
  // A visitor's target by the name it asks for; none refuses it with
  // "not this server's name". When empty, only the host itself, joined to `target`.
  std::function<std::optional<std::string>(std::string_view sni, std::string_view host)> route;
  std::string log_area = "relay";
  // Told in place of the log lines that its events stand for.
  LinkEvents on_event;
};

// Why one connection ended: dropped, to be tried again, or stopped for good
// ("bad_protocol" or "not_allowed").
struct Dropped {
  std::string reason;
  std::chrono::steady_clock::duration lasted{};  // since before the connect
  bool drained = false;                          // Drain: again at once
};
struct Stop {
  std::string reason;
};
using ConnectionOutcome = std::variant<Dropped, Stop>;

// One connection to the bridge address, until it ends.
asio::awaitable<ConnectionOutcome> connect_and_serve(const RelayContext& client,
                                                     RelayIdentity& identity,
                                                     const std::string& bridge_url);

// Loads the keys ("could not start: …" and stopped when they cannot be),
// then connects again and again until a final refusal.
asio::awaitable<void> relay_supervisor(RelayContext client);

}  // namespace nolm::relay
