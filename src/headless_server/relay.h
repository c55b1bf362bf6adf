#pragma once
// Relay mode of the WebSocket link: a client whose `Hello` names a shared
// machine in "via" is spliced onto a link to that machine's own server.
// Internal to the server area.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "headless_server/forward_pump.h"
#include "headless_server/hello.h"
#include "machines/machine_link.h"

namespace nolm::server {

struct RelayTimes {
  std::chrono::steady_clock::duration open = std::chrono::seconds(5);
  std::chrono::steady_clock::duration tick = std::chrono::seconds(15);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(45);
};

using machines::PlainAddress;
using machines::split_ws_address;

// Runs the relay for an admitted `hello` with "via" to its end. Opening
// failures reach the client as one {"err": text} frame and a close.
asio::awaitable<void> serve_relay(WsStream& client, const Hello& hello, RelayTimes times = {});

}  // namespace nolm::server
