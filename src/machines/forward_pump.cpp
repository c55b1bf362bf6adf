#include "machines/forward_pump.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace nolm::machines {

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
  runtime::BusyFlag pinging;  // one control frame at a time: a close waits for the ping
  bool closing = false;
  ServiceClose close = ServiceClose::awaits_answer;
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
  co_await state.pinging.idle();
  state.closing = true;
  // The frame goes out once the other branches have stopped (pump).
  if (state.close == ServiceClose::frame_out) co_return;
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
    bool sent = false;
    {
      runtime::BusyFlag::Hold ping(state.pinging);
      sent = co_await send_within(
          [&]() -> asio::awaitable<error_code> {
            auto [e] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
            co_return e;
          },
          times.limit);
    }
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

// A close frame with no payload, unmasked as a server's frames are.
constexpr unsigned char kServerCloseFrame[] = {0x88, 0x00};

template <class Ws>
asio::awaitable<void> pump(Ws& ws, tcp::socket& service, PumpTimes times, ServiceClose close) {
  PumpState state;
  state.close = close;
  // Pongs count as frames from the client; pings it sends are answered by
  // the library.
  ws.control_callback([&state](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) state.last_from_client = Clock::now();
  });
  co_await (service_to_client(ws, service, state, times) || pinger(ws, state, times) ||
            client_to_service(ws, service, state) || client_silence(state, times));
  ws.control_callback();
  if (state.closing && close == ServiceClose::frame_out) {
    // Nothing else writes to the link now; the WebSocket's own close would
    // also wait for the client's answer.
    co_await send_within(
        [&]() -> asio::awaitable<error_code> {
          auto [e, w] = co_await asio::async_write(ws.next_layer(), asio::buffer(kServerCloseFrame),
                                                   asio::as_tuple(asio::use_awaitable));
          co_return e;
        },
        times.limit);
    // The end of the stream follows the frame, which ends the client's
    // closing handshake without an answer from here.
    error_code unsent;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, unsent);
  }
  error_code ignored;
  service.close(ignored);
}

}  // namespace

asio::awaitable<void> forward_pump(PlainWs& ws, tcp::socket& service, PumpTimes times,
                                   ServiceClose close) {
  co_await pump(ws, service, times, close);
}

asio::awaitable<void> forward_pump(TlsWs& ws, tcp::socket& service, PumpTimes times,
                                   ServiceClose close) {
  co_await pump(ws, service, times, close);
}

}  // namespace nolm::machines
