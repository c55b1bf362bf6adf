#pragma once
// A bare WebSocket client of a server's link, the baseline the benchmarks
// set the product's links beside: it connects to a "ws://" address, sends
// the hello, reads the welcome and then makes calls one at a time, each
// answered by its id.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "machines/machine_link.h"

namespace bench {

class BareLink {
 public:
  // Connected and welcomed, or failed() when any step did not succeed.
  BareLink(const std::string& address, const std::string& token) : ws_(io_) {
    auto parts = nolm::machines::split_ws_address(address);
    if (!parts) return;
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::system::error_code ec;
    boost::asio::connect(ws_.next_layer(), resolver.resolve(parts->host, parts->port), ec);
    if (ec) return;
    ws_.handshake(parts->host + ":" + parts->port, parts->target, ec);
    if (ec) return;
    ws_.text(true);
    ws_.write(boost::asio::buffer(nlohmann::json({{"token", token}, {"v", 1}}).dump()), ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    ws_.read(buffer, ec);  // the welcome
    open_ = !ec;
  }
  BareLink(const BareLink&) = delete;
  BareLink& operator=(const BareLink&) = delete;

  bool failed() const { return !open_; }

  // One call and its answer; false when the link failed on the way.
  bool call(const std::string& command, const nlohmann::json& args) {
    if (!open_) return false;
    const std::uint64_t id = ++next_;
    boost::system::error_code ec;
    ws_.write(
        boost::asio::buffer(nlohmann::json({{"args", args}, {"cmd", command}, {"id", id}}).dump()),
        ec);
    if (ec) return open_ = false;
    boost::beast::flat_buffer buffer;
    for (;;) {
      ws_.read(buffer, ec);
      if (ec) return open_ = false;
      auto frame = nolm::machines::answer_frame_value(
          boost::beast::buffers_to_string(buffer.data()), !ws_.got_text());
      buffer.consume(buffer.size());
      if (frame && nolm::machines::call_answer(*frame, id)) return true;
    }
  }

  void close() {
    boost::system::error_code ec;
    if (open_) ws_.close(boost::beast::websocket::close_code::normal, ec);
    open_ = false;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::uint64_t next_ = 0;
  bool open_ = false;
};

}  // namespace bench
