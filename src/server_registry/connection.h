#pragma once
// The connection side of the registry: the task that keeps one server
// connected, the link it runs over an open WebSocket, the link's writer,
// and the local server's address. Beast comes with it: the area's own
// sources only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "machines/server_socket.h"
#include "server_registry/link_queue.h"

namespace nolm::servers {

// Keeps the entry `id` connected until it leaves the table or a failure
// that retrying cannot cure.
asio::awaitable<void> run_server_connection(std::string id);

// Serves the open link of `id` until it ends: registers its queue in the
// entry (connected), passes answers to their calls, events to the
// interface as "server_event", and calls of "local" to answer_app_call.
asio::awaitable<void> run_server_link(std::string id, std::shared_ptr<machines::ServerSocket> ws);

// Empties the queue into the socket, with a ping at once and then every
// `ping_every`; ends when the queue closes or a send fails, and then shuts
// the socket's sending side.
asio::awaitable<void> write_server_link(LinkReceiver queue,
                                        std::shared_ptr<machines::ServerSocket> ws,
                                        std::chrono::milliseconds ping_every);

// Waits `delay` or until the reconnect signal moves past `seen`: the delay
// doubles (capped) when the wait ran out, and is the base again when the
// signal cut it short.
asio::awaitable<void> wait_before_retry(std::chrono::milliseconds& delay, std::uint64_t& seen);

struct LocalAddress {
  std::string address;  // "ws://127.0.0.1:{port}"
  std::string token;
  bool stale = false;  // started from another executable than this one
};
// From "serve-port" and "serve-token": "The server on this machine is
// starting." while they are missing or hold no port.
asio::awaitable<std::expected<LocalAddress, std::string>> read_local_server_address();

// Runs a call of this machine's server in the app and queues its reply.
asio::awaitable<void> answer_app_call(std::uint64_t number, std::string command,
                                      nlohmann::json args, std::optional<LinkSender> sender);

}  // namespace nolm::servers
