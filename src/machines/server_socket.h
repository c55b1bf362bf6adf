#pragma once
// A server's WebSocket opened with a hello of the caller's and handed over
// open, for a link that its owner reads and writes itself (the desktop
// app's server registry). Beast and OpenSSL come with it: include it only where the
// socket is used.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "machines/machine_dial.h"
#include "machines/machine_link.h"

namespace nolm::machines {

// Plain at a "ws://" address, TLS at a "wss://" one.
using ServerSocket = MachineWs;

// Why a server's socket did not open: the text shown, and whether the server
// answered the hello and refused it (it runs, but would not take us).
struct SocketFailure {
  SocketFailure(std::string text, bool refused = false)  // NOLINT: a text alone is a failure
      : text(std::move(text)), refused(refused) {}
  std::string text;
  bool refused = false;
};

struct OpenedServer {
  std::unique_ptr<ServerSocket> ws;  // on the awaiting coroutine's executor
  Welcome welcome;
};

// Connects to `address` on the awaiting coroutine's executor, sends `hello`
// as the first frame and reads the welcome within `limit`, with
// machine_hello's failure texts.
asio::awaitable<std::expected<OpenedServer, SocketFailure>> open_server_socket(
    std::string address, nlohmann::json hello, std::chrono::milliseconds limit = kHelloLimit);

}  // namespace nolm::machines
