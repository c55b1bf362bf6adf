#pragma once
// An in-process loopback server of the WebSocket link on its own runtime,
// and a blocking client of it.
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "headless_server/connection.h"
#include "runtime/runtime.h"

namespace nolm::server::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace websocket = beast::websocket;

inline const std::string kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A loopback server of the link on its own runtime.
class LinkServer {
 public:
  explicit LinkServer(AnswerLimits limits = {}) : acceptor_(runtime_.executor()), limits_(limits) {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    runtime_.spawn(accept());
  }
  ~LinkServer() { runtime_.stop(); }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    auto token = std::make_shared<const std::string>(kToken);
    for (;;) {
      auto strand = asio::make_strand(acceptor_.get_executor());
      auto socket = co_await acceptor_.async_accept(strand, asio::use_awaitable);
      tcp::endpoint peer = socket.remote_endpoint();
      ConnectionContext context{beast::tcp_stream(std::move(socket)), peer, token, "/nonexistent"};
      context.answer_limits = limits_;
      asio::co_spawn(strand, serve_http(std::move(context)), asio::detached);
    }
  }
  runtime::Runtime runtime_{runtime::Runtime::Options{.threads = 4}};
  tcp::acceptor acceptor_;
  AnswerLimits limits_;
  std::uint16_t port_ = 0;
};

inline std::string inflate_raw(const std::string& packed) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out;
  char chunk[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : "(inflate failed)";
}

// A blocking client; every read gives up after `wait`.
class Client {
 public:
  explicit Client(std::uint16_t port, json hello = json::object(), bool read_welcome = true)
      : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/");
    json frame = {{"v", 1}, {"token", kToken}};
    frame.update(hello);
    send(frame.dump());
    if (read_welcome) {
      welcome = read().value_or("");
      live_state = read().value_or("");
    }
  }
  // The socket, for a client that looks at it without reading.
  int native_handle() { return ws_.next_layer().native_handle(); }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // The next frame's text (binary frames inflated; `binary` says which);
  // none when the link ended or nothing came within `wait` (after which the
  // client is not read again).
  std::optional<std::string> read(bool* binary = nullptr, std::chrono::milliseconds wait = 5s) {
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(wait);
    if (!result) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    std::string bytes = beast::buffers_to_string(buffer.data());
    if (binary) *binary = ws_.got_binary();
    return ws_.got_binary() ? inflate_raw(bytes) : bytes;
  }
  std::string welcome;
  std::string live_state;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace nolm::server::testing
