#pragma once
// The network watcher's least form: the reconnect signal that wakes every
// waiting server connection when the network comes back (only tests bump it
// until the watcher is built), a network check that does nothing yet, and
// an offline flag that is never set.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace nolm::tunnels {

std::uint64_t reconnect_signal();
void bump_reconnect_signal();
// Waits until the signal differs from `seen`, at most `limit`; true when it
// changed. Ends early when the awaiting task is cancelled.
boost::asio::awaitable<bool> wait_reconnect_signal(std::uint64_t seen,
                                                   std::chrono::milliseconds limit);

void recheck_network(bool force);
bool network_offline();

}  // namespace nolm::tunnels
