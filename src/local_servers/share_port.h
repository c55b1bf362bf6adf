#pragma once
// Sharing one of a session's development servers: only a port that the
// session's own agent tree serves may be shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::local_servers {

// The limits of every share's proxy, set before the first share.
struct SharePortOptions {
  std::chrono::milliseconds head{30000};         // a visitor's request head
  size_t max_connections = 256;                  // visitor connections of one share
  std::chrono::milliseconds served_fresh{2000};  // how long "still the session's port" holds
};
void configure_share_port(SharePortOptions options);

// The share's link on the "share" tunnel: only a port the session's own
// agent tree serves, one start at a time in the process; the same link again
// for a port already shared; "sharing was stopped before the link was
// ready" when a stop of it (or of the session) came meanwhile. `via` ("app"
// or "cli") goes into the usage event.
boost::asio::awaitable<Result<std::string>> share_port(std::string session_id, std::string via,
                                                       std::uint16_t port);

// Whether the share tunnel is provisioned already, so that a first share
// need not wait for a certificate.
boost::asio::awaitable<bool> share_ready();

// Stops the share of that port, or the start of one; a port not shared only
// counts the stop.
void stop_share(const std::string& session_id, std::uint16_t port);

}  // namespace nolm::local_servers
