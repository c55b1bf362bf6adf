#pragma once
// Dev servers of a session on another machine opened here: a port of that
// machine forwarded to a loopback port of this one, over ssh for a server
// reached over SSH, else through the server's WebSocket endpoint (one
// WebSocket per local connection, in forward mode). The entry keeps each
// forward until it leaves the connected state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "ssh/tools.h"

namespace nolm::servers {

// What the tests set small or replace; the defaults are the program's.
struct ForwardOptions {
  ssh::SshTools tools;                          // ssh's path and the local port picker
  std::chrono::milliseconds open_limit{20000};  // until ssh's local port accepts
  std::chrono::milliseconds hello_limit{5000};  // a forward connection's hello
};
void set_forward_options(ForwardOptions options);
ForwardOptions forward_options();

// The local port on which `remote_port` of the server answers: a live
// forward's, or a new one's.
boost::asio::awaitable<Result<std::uint16_t>> forward_dev_port(std::string id,
                                                               std::uint16_t remote_port);

// With the table locked: the local port of a live forward of `remote_port`.
struct ServerEntry;
std::optional<std::uint16_t> forward_local_port(ServerEntry& entry, std::uint16_t remote_port);

// Accepts on the bound listener (its descriptor, taken over) until aborted;
// each connection goes to the server at `address` as its own forward, a task
// of this loop's set. Aborting it aborts every connection task it started.
boost::asio::awaitable<void> accept_forward_connections(int listener, std::string address,
                                                        std::string token, std::string name,
                                                        std::uint16_t port);

}  // namespace nolm::servers
