#pragma once
// What the relay client publishes (its state, the public address once a
// certificate is in place, the problem text) and the slot through which the
// network watcher tells it that the network changed or the machine woke.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/watch.h"

namespace nolm::relay {

namespace asio = boost::asio;

enum class RelayState : uint8_t { Connecting = 0, Attached = 1, Dropped = 2, Stopped = 3 };

struct RelayStatus {
  RelayState state = RelayState::Connecting;
  std::optional<std::string> address;
  std::optional<std::string> problem;
};

using StatusWatch = runtime::Watch<RelayStatus>;

// "no certificate: {reason}", the state and address left as they are.
void set_certificate_problem(StatusWatch& status, std::string_view reason);

// The public address once attached with a certificate; "the relay refused
// this server: {problem}" once stopped; "the relay connection stopped" when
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
  // Nothing only when the wait was cancelled.
  asio::awaitable<std::optional<WakeReason>> next();

 private:
  std::mutex lock_;  // guards the fields below
  std::optional<WakeReason> pending_;
  runtime::Waiters waiters_;
};

}  // namespace nolm::relay
