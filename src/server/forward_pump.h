#pragma once
// Forward mode of the WebSocket link: the link carries the bytes of one TCP
// connection to a port of this machine that a live session serves or
// shares; the app's end of such a forward runs the same pump.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "machines/machine_dial.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WsStream = beast::websocket::stream<beast::tcp_stream>;

struct PumpTimes {
  std::chrono::steady_clock::duration ping_every = std::chrono::seconds(15);
  // For each wait for a client frame (pongs count) and each send to it.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(45);
};

// Copies bytes both ways until either side ends: each TCP read (up to 65536
// bytes) becomes one binary frame, each binary frame from the client is
// written whole; text frames are dropped; a ping goes out at once and then
// every `ping_every`. The service closing its side closes the link with a
// close frame. Reports nothing.
asio::awaitable<void> forward_pump(WsStream& ws, tcp::socket& service, PumpTimes times = {});
// The same on a TLS road: the app's end of a forward to a "wss://" server.
asio::awaitable<void> forward_pump(machines::TlsWs& ws, tcp::socket& service, PumpTimes times = {});

// Whether `port` may be forwarded to: a port that a live session's agent
// tree listens on, that the live state lists as served by a session, or
// that a session shares. Everything else (this server's own port, any
// other service of the machine) is refused.
asio::awaitable<bool> forward_port_allowed(std::uint16_t port);

// Forward mode after the admitted `Hello`: the refusal "nothing is
// listening on port {port}" for a port not allowed or not connectable, else
// the confirmation {"forwarding":true,"v":1} and the pump. An error only
// when the confirmation could not be sent.
asio::awaitable<std::optional<std::string>> serve_forward(WsStream& ws, std::uint16_t port,
                                                          PumpTimes times = {});

}  // namespace nolm::server
