#include "server/forward_pump.h"

#include <array>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "engine/live_sessions.h"
#include "platform/local_servers.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "server/serve_hub.h"
#include "tunnels/share_table.h"

namespace nolm::server {

namespace {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::size_t kReadSize = 65536;

// What the two directions share; all of it is touched on the connection's
// one executor only.
struct PumpState {
  Clock::time_point last_from_client = Clock::now();
  bool pinging = false;
  bool closing = false;
};

// The send under the limit; false when it failed or took too long.
template <class Send>
asio::awaitable<bool> send_within(Send send, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done = co_await (send() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() != 0) co_return false;
  co_return !std::get<0>(done);
}

// TCP to the client: one binary frame per read.
template <class Ws>
asio::awaitable<void> service_to_client(Ws& ws, tcp::socket& service, PumpState& state,
                                        PumpTimes times) {
  std::vector<char> buffer(kReadSize, 0);
  for (;;) {
    auto [ec, n] =
        co_await service.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    ws.binary(true);
    bool sent = co_await send_within(
        [&]() -> asio::awaitable<error_code> {
          auto [e, w] = co_await ws.async_write(asio::buffer(buffer.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
          co_return e;
        },
        times.limit);
    if (!sent) co_return;
  }
  // The service closed: a close frame to the client, once no ping is on its
  // way (one control frame at a time).
  while (state.pinging) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  state.closing = true;
  co_await send_within(
      [&]() -> asio::awaitable<error_code> {
        auto [e] =
            co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        co_return e;
      },
      times.limit);
}

template <class Ws>
asio::awaitable<void> pinger(Ws& ws, PumpState& state, PumpTimes times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    next += times.ping_every;
    // Closing: the close frame's exchange ends the pump.
    if (state.closing) continue;
    state.pinging = true;
    bool sent = co_await send_within(
        [&]() -> asio::awaitable<error_code> {
          auto [e] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
          co_return e;
        },
        times.limit);
    state.pinging = false;
    if (!sent) co_return;
  }
}

// The client to TCP: binary frames written whole, the rest dropped.
template <class Ws>
asio::awaitable<void> client_to_service(Ws& ws, tcp::socket& service, PumpState& state) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    state.last_from_client = Clock::now();
    if (ws.got_binary()) {
      auto [wec, w] =
          co_await asio::async_write(service, buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    buffer.consume(buffer.size());
  }
}

// Ends once the client has sent nothing (no frame, no pong) for the limit.
asio::awaitable<void> client_silence(PumpState& state, PumpTimes times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto due = state.last_from_client + times.limit;
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

std::string confirmation_frame() { return R"({"forwarding":true,"v":1})"; }

template <class Ws>
asio::awaitable<void> pump(Ws& ws, tcp::socket& service, PumpTimes times) {
  PumpState state;
  // Pongs count as frames from the client; pings it sends are answered by
  // the library.
  ws.control_callback([&state](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) state.last_from_client = Clock::now();
  });
  co_await (service_to_client(ws, service, state, times) || pinger(ws, state, times) ||
            client_to_service(ws, service, state) || client_silence(state, times));
  ws.control_callback();
  error_code ignored;
  service.close(ignored);
}

}  // namespace

asio::awaitable<void> forward_pump(WsStream& ws, tcp::socket& service, PumpTimes times) {
  co_await pump(ws, service, times);
}

asio::awaitable<void> forward_pump(machines::TlsWs& ws, tcp::socket& service, PumpTimes times) {
  co_await pump(ws, service, times);
}

asio::awaitable<bool> forward_port_allowed(std::uint16_t port) {
  if (port == 0) co_return false;
  for (auto served : ServeHub::global().serving_ports()) {
    if (served == port) co_return true;
  }
  for (const auto& share : tunnels::session_shares(std::nullopt)) {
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
