#include "headless_server/forward_pump.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "engine/live_sessions.h"
#include "headless_server/serve_hub.h"
#include "platform/local_servers.h"
#include "relay_bridge/share_table.h"
#include "runtime/blocking.h"

namespace nolm::server {

namespace {

namespace websocket = beast::websocket;

std::string confirmation_frame() { return R"({"forwarding":true,"v":1})"; }

}  // namespace

asio::awaitable<bool> forward_port_allowed(std::uint16_t port) {
  if (port == 0) co_return false;
  for (auto served : ServeHub::global().serving_ports()) {
    if (served == port) co_return true;
  }
  for (const auto& share : relay_bridge::session_shares(std::nullopt)) {
    if (share.port == port) co_return true;
  }
  std::vector<std::uint32_t> agents;
  // Held in a local: g++ 12 mishandles a range-for over a co_await temporary.
  const auto slots = co_await engine::live_slots();
  for (const auto& slot : slots) {
    auto guard = co_await slot->lock.lock();
    auto& agent = slot->agent;
    if (!agent || !agent->child) continue;
    auto status = agent->child->try_wait();
    if (!status || status->has_value()) continue;
    agents.push_back(static_cast<std::uint32_t>(agent->child->pid()));
  }
  if (agents.empty()) co_return false;
  auto scan = [agents, port] {
    for (auto pid : agents) {
      for (const auto& server : platform::find_local_servers(pid, std::nullopt)) {
        if (server.port == port) return true;
      }
    }
    return false;
  };
  auto found = co_await runtime::spawn_blocking(std::move(scan));
  co_return found&&* found;
}

asio::awaitable<std::optional<std::string>> serve_forward(WsStream& ws, std::uint16_t port,
                                                          PumpTimes times) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket service(executor);
  bool connected = false;
  // (Awaited apart: g++ 12 miscompiles some co_await inside conditions.)
  bool allowed = co_await forward_port_allowed(port);
  if (allowed) {
    tcp::resolver resolver(executor);
    auto [rec, addresses] = co_await resolver.async_resolve("localhost", std::to_string(port),
                                                            asio::as_tuple(asio::use_awaitable));
    if (!rec) {
      auto [cec, endpoint] =
          co_await asio::async_connect(service, addresses, asio::as_tuple(asio::use_awaitable));
      connected = !cec;
    }
  }
  if (!connected) {
    std::string refusal =
        nlohmann::json{{"err", "nothing is listening on port " + std::to_string(port)}}.dump();
    ws.text(true);
    co_await ws.async_write(asio::buffer(refusal), asio::as_tuple(asio::use_awaitable));
    co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  ws.text(true);
  std::string confirmation = confirmation_frame();
  auto [sec, sn] =
      co_await ws.async_write(asio::buffer(confirmation), asio::as_tuple(asio::use_awaitable));
  if (sec) co_return sec.message();
  co_await forward_pump(ws, service, times);
  co_return std::nullopt;
}

}  // namespace nolm::server
