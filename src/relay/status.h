#pragma once
// What the relay client publishes (its state, the public address once a
// certificate is in place, the message) and the slot through which the
// network watcher tells it that the network changed or the machine woke.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "runtime/watch.h"

namespace nolm::relay {

namespace asio = boost::asio;

enum class RelayState : uint8_t { Starting = 0, Attached = 1, Retrying = 2, Stopped = 3 };

struct RelayStatus {
  RelayState state = RelayState::Starting;
  std::optional<std::string> address;
  std::optional<std::string> message;
  std::optional<std::string> hostname;  // from Attached
};

using StatusWatch = runtime::Watch<RelayStatus>;

// "no certificate: {reason}", the state and address left as they are.
void set_certificate_problem(StatusWatch& status, std::string_view reason);

// The public address once attached with a certificate; "the relay refused
// this server: {message}" once stopped; "the relay connection stopped" when
// the watch closed first.
asio::awaitable<Result<std::string>> wait_attached(StatusWatch& status);

enum class WakeReason : uint8_t { NetworkChanged = 0, Woke = 1 };
// "the network changed", "woke from sleep".
std::string_view wake_text(WakeReason reason);

// At most one pending reason (a newer one replaces it); each is taken by one
// waiter, and one put while nobody waits is kept for the next.
class WakeSlot {
 public:
  void put(WakeReason reason);

 private:
  friend asio::awaitable<WakeReason> next_wake(WakeSlot& slot);
  std::mutex lock_;  // guards the fields below
  std::optional<WakeReason> pending_;
  runtime::Waiters waiters_;
};

// Takes the pending reason, waiting for one when there is none. A
// cancelled wait ends with operation_aborted, as Asio's own waits do.
asio::awaitable<WakeReason> next_wake(WakeSlot& slot);

// What a tunnel's client tells at the points where the relay's own client
// writes its log lines.
namespace link_event {
struct Connecting {
  uint32_t attempt = 0;
};
struct Connected {
  std::string session;
  std::vector<std::string> served;
};
struct Dropped {
  std::string reason;
};
struct Reconnecting {
  int64_t delay_ms = 0;
  uint32_t attempt = 0;
};
struct VisitorArrived {
  uint32_t id = 0;
  std::string address;
};
struct VisitorClosed {
  uint32_t id = 0;
  std::optional<std::string> reason;
};
struct CertificateRenewed {
  std::string expires;
};
struct Stopped {
  std::optional<std::string> reason;
};
}  // namespace link_event
using LinkEvent =
    std::variant<link_event::Connecting, link_event::Connected, link_event::Dropped,
                 link_event::Reconnecting, link_event::VisitorArrived, link_event::VisitorClosed,
                 link_event::CertificateRenewed, link_event::Stopped>;
using LinkEvents = std::function<void(LinkEvent)>;

// Ends a client for good: the connection in progress is closed where it
// stands and the supervisor returns.
class StopSwitch {
 public:
  void stop();
  bool stopped() const;
  // What closes the connection of the moment; run at once when already
  // stopped. Replaced by the next; cleared with nullptr.
  void on_stop(std::function<void()> hook);
  // Returns once stopped, or when cancelled.
  asio::awaitable<void> wait();

 private:
  mutable std::mutex lock_;  // guards the fields below
  bool stopped_ = false;
  std::function<void()> hook_;
  runtime::Waiters waiters_;
};

}  // namespace nolm::relay
