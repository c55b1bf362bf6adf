/*
 * Joins a WebSocket to a TCP service on this machine. The service is connected first, so the one
 * text frame sent before any forwarded bytes already tells the client whether the port answered;
 * after a confirmation the pump has both sides until it ends.
 */
#include "headless_server/forward_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace nolm::server {

namespace {

namespace websocket = beast::websocket;

std::string confirmation_frame() { return R"({"forwarding":true,"v":1})"; }

}  // namespace

asio::awaitable<std::optional<std::string>> serve_forward(WsStream& ws, std::uint16_t port,
                                                          PumpTimes times) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket service(executor);
  bool connected = false;
  tcp::resolver resolver(executor);
  auto [rec, addresses] = co_await resolver.async_resolve("localhost", std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (!rec) {
    // Tries the resolved addresses in turn, so a service listening only on IPv4 or only on IPv6 is
    // still reached.
    auto [cec, endpoint] =
        co_await asio::async_connect(service, addresses, asio::as_tuple(asio::use_awaitable));
    connected = !cec;
  }
  if (!connected) {
    std::string refusal =
        nlohmann::json{{"err", "nothing is listening on port " + std::to_string(port)}}.dump();
    ws.text(true);
    // The outcomes of this write and the close are dropped: a refusal counts as a normal end even
    // when the client has already gone.
    co_await ws.async_write(asio::buffer(refusal), asio::as_tuple(asio::use_awaitable));
    co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  ws.text(true);
  std::string confirmation = confirmation_frame();
  auto [sec, sn] =
      co_await ws.async_write(asio::buffer(confirmation), asio::as_tuple(asio::use_awaitable));
  if (sec) co_return sec.message();
  co_await forward_pump(ws, service, times, machines::ServiceClose::frame_out);
  co_return std::nullopt;
}

}  // namespace nolm::server
