#pragma once
// The byte pump of a forward: a WebSocket link carries the bytes of one TCP
// connection. The server runs it for a forward to a port of this machine,
// the desktop app for its end of a forward to another server.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "machines/machine_dial.h"

namespace nolm::machines {

using tcp = asio::ip::tcp;

struct PumpTimes {
  std::chrono::steady_clock::duration ping_every = std::chrono::seconds(15);
  // For each wait for a client frame (pongs count) and each send to it.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(45);
};

// How the service closing its side ends the link: the app's end closes the
// WebSocket and waits for the server's answer; the server's end sends its
// close frame and ends at once, so a client that never answers cannot hold
// the tunnel open.
enum class ServiceClose { awaits_answer, frame_out };

// Copies bytes both ways until either side ends: each TCP read (up to 65536
// bytes) becomes one binary frame, each binary frame from the client is
// written whole; text frames are dropped; a ping goes out at once and then
// every `ping_every`. The service closing its side closes the link with a
// close frame. Reports nothing.
asio::awaitable<void> forward_pump(PlainWs& ws, tcp::socket& service, PumpTimes times = {},
                                   ServiceClose close = ServiceClose::awaits_answer);
// The same on a TLS road: the app's end of a forward to a "wss://" server.
asio::awaitable<void> forward_pump(TlsWs& ws, tcp::socket& service, PumpTimes times = {},
                                   ServiceClose close = ServiceClose::awaits_answer);

}  // namespace nolm::machines
