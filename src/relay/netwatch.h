#pragma once
// The network watcher: each subscriber gets its own "netwatch" thread on a
// netlink socket (links, addresses and routes) and a timer task that
// debounces its changes and notices sleep by the wall clock running ahead of
// the monotonic one, which stands still while the machine is suspended.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "relay/status.h"

namespace nolm::relay {

namespace asio = boost::asio;

// 0 "the network changed", 1 "woke from sleep" (text: wake_text).
using NetChange = WakeReason;

// Called on the "netwatch" thread for every change it sees.
using ChangeSignal = std::function<void()>;

struct NetwatchOptions {
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds debounce{1000};
  std::chrono::seconds jump{45};
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // steady_clock when empty
  std::function<std::chrono::system_clock::time_point()> wall;       // system_clock when empty
  // Runs on the thread until `stop_fd` is readable, calling `signal` per
  // change; an error ends the thread with "not watching the network: …".
  // The netlink notifier when empty.
  std::function<Result<void>(int stop_fd, const ChangeSignal& signal)> notifier;
};

// The subscriber's side: at most 4 reasons wait in it. Dropping it ends the
// watcher (its timer task, then its thread).
class NetwatchReceiver {
 public:
  struct State;
  explicit NetwatchReceiver(std::shared_ptr<State> state);
  ~NetwatchReceiver();
  NetwatchReceiver(NetwatchReceiver&&) noexcept;
  NetwatchReceiver& operator=(NetwatchReceiver&&) noexcept;

  // The next reason; nothing once the watcher ended or the wait was cancelled.
  asio::awaitable<std::optional<NetChange>> next();
  // Without waiting.
  std::optional<NetChange> try_next();
  // Reasons waiting now.
  size_t pending() const;

 private:
  std::shared_ptr<State> state_;
};

NetwatchReceiver netwatch_subscribe(NetwatchOptions options = {});

// The notifier of the "netwatch" thread: a NETLINK_ROUTE socket joined to the
// link, IPv4 and IPv6 address and route groups; ENOBUFS (messages lost)
// counts as a change.
Result<void> watch_netlink(int stop_fd, const ChangeSignal& signal);

// Whether a tick that saw these elapsed times means the machine slept: the
// wall clock ahead of the monotonic one by `jump` or more whole seconds (a
// wall clock that went back counts as no time).
bool woke_between(std::chrono::steady_clock::duration monotonic,
                  std::chrono::system_clock::duration wall, std::chrono::seconds jump);

}  // namespace nolm::relay
