#pragma once
// A small DevTools client for the desktop window's page: the page target
// from the port's /json list, then Runtime.evaluate over its WebSocket.

#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace nolm::testing {

class DevTools {
 public:
  explicit DevTools(std::uint16_t port) : port_(port) {}

  std::uint16_t port() const { return port_; }
  // Another port, for a program started again there; detaches.
  void use_port(std::uint16_t port) {
    ws_.reset();
    port_ = port;
  }

  // The page's WebSocket address once a page at `prefix` is listed.
  std::optional<std::string> page_address(const std::string& prefix) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    boost::system::error_code ec;
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return std::nullopt;
    http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request, ec);
    if (ec) return std::nullopt;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, ec);
    if (ec) return std::nullopt;
    auto list = nlohmann::json::parse(response.body(), nullptr, false);
    if (!list.is_array()) return std::nullopt;
    for (const auto& target : list) {
      if (target.value("type", "") == "page" && target.value("url", "").starts_with(prefix))
        return target.value("webSocketDebuggerUrl", "");
    }
    return std::nullopt;
  }

  bool attach(const std::string& address) {
    auto path = address.substr(address.find('/', std::string("ws://").size()));
    ws_.emplace(io_);
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(*ws_).connect(
        {boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return false;
    ws_->read_message_max(64u << 20);
    ws_->handshake("127.0.0.1:" + std::to_string(port_), path, ec);
    return !ec;
  }

  // One protocol call; its "result", or the error object.
  nlohmann::json send(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    // A test whose window never opened goes on to its next call.
    if (!ws_ || !ws_->is_open()) return {{"error", "not attached to a page"}};
    const int id = ++next_;
    ws_->text(true);
    ws_->write(boost::asio::buffer(
        nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_->read(buffer, ec);
      if (ec) return {{"error", ec.message()}};
      auto frame =
          nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!frame.is_object()) continue;
      if (frame.contains("method")) {
        events_.push_back(frame);
        continue;
      }
      if (frame.value("id", 0) != id) continue;
      if (frame.contains("error")) return {{"error", frame["error"]}};
      return frame["result"];
    }
  }

  // The value of an expression (promises awaited), or {"error": …}.
  nlohmann::json evaluate(const std::string& expression) {
    auto result =
        send("Runtime.evaluate",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (result.contains("error")) return result;
    if (result.contains("exceptionDetails")) return {{"error", result["exceptionDetails"]}};
    return result["result"].value("value", nlohmann::json());
  }

  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  int next_ = 0;
  std::vector<nlohmann::json> events_;
};

}  // namespace nolm::testing
