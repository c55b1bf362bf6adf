#pragma once
// Forward mode of the WebSocket link: the link carries the bytes of one TCP
// connection to a port of this machine, through the pump the app's end of a
// forward runs too (machines/forward_pump.h). The link is the server's own,
// opened with its token, so any local port may be reached through it.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "machines/forward_pump.h"

namespace nolm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WsStream = beast::websocket::stream<beast::tcp_stream>;

using machines::forward_pump;
using machines::PumpTimes;

// Forward mode after the admitted `Hello`: the refusal "nothing is
// listening on port {port}" when no address of "localhost" connects, else
// the confirmation {"forwarding":true,"v":1} and the pump. An error only
// when the confirmation could not be sent.
asio::awaitable<std::optional<std::string>> serve_forward(WsStream& ws, std::uint16_t port,
                                                          PumpTimes times = {});

}  // namespace nolm::server
