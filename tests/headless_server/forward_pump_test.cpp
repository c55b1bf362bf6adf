// The forward pump between a WebSocket and a TCP connection, in process on
// loopback, with short times in place of 15 and 45 seconds.
#include "headless_server/forward_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace nolm::server {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr PumpTimes kTimes{100ms, 400ms};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A WebSocket pair and a TCP pair: the pump runs between `server` and
// `near`; the test plays the client on `client` and the service on `far`.
struct Tunnel {
  WsStream client;
  WsStream server;
  tcp::socket near;
  tcp::socket far;
  bool ended = false;
  Clock::time_point ended_at{};
};

// Runs `body` with an open tunnel whose pump is already running.
template <class Body>
void with_tunnel(Body body, PumpTimes times = kTimes) {
  asio::io_context io;
  Tunnel t{WsStream(beast::tcp_stream(io.get_executor())),
           WsStream(beast::tcp_stream(io.get_executor())), tcp::socket(io), tcp::socket(io)};
  t.client.read_message_max(0);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // What it uses comes as parameters, kept in its own frame: it runs
        // on after this coroutine, and with it this closure, has ended.
        auto accept = [](Tunnel& t, PumpTimes times) -> asio::awaitable<void> {
          // The accept completes once the client's handshake arrives.
          auto [ec] = co_await t.server.async_accept(asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
          co_await forward_pump(t.server, t.near, times, machines::ServiceClose::frame_out);
          t.ended = true;
          t.ended_at = Clock::now();
        };
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor ws_acceptor(ex, {asio::ip::address_v4::loopback(), 0});
        tcp::acceptor service(ex, {asio::ip::address_v4::loopback(), 0});
        co_await beast::get_lowest_layer(t.client).socket().async_connect(
            ws_acceptor.local_endpoint(), asio::use_awaitable);
        beast::get_lowest_layer(t.server).socket() =
            co_await ws_acceptor.async_accept(asio::use_awaitable);
        co_await t.near.async_connect(service.local_endpoint(), asio::use_awaitable);
        t.far = co_await service.async_accept(asio::use_awaitable);
        asio::co_spawn(ex, accept(t, times), asio::detached);
        co_await t.client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        co_await body(t);
        done = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(t.client).socket().close(ignored);
        t.far.close(ignored);
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(done);
}

// Reads client frames for `span`, or until `want_bytes` of binary payload
// have come: binary payloads and the pings seen.
struct Seen {
  std::vector<std::string> binary;
  std::size_t binary_bytes = 0;
  std::vector<Clock::time_point> pings;
  std::optional<boost::system::error_code> ended;
};
asio::awaitable<Seen> read_for(Tunnel& t, std::chrono::milliseconds span,
                               std::size_t want_bytes = SIZE_MAX) {
  Seen seen;
  t.client.control_callback([&seen](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) seen.pings.push_back(Clock::now());
  });
  auto deadline = Clock::now() + span;
  beast::flat_buffer buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  using namespace asio::experimental::awaitable_operators;
  while (Clock::now() < deadline && seen.binary_bytes < want_bytes) {
    timer.expires_at(deadline);
    auto r = co_await (t.client.async_read(buffer, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) {
      seen.ended = ec;
      break;
    }
    if (t.client.got_binary()) {
      seen.binary.push_back(beast::buffers_to_string(buffer.data()));
      seen.binary_bytes += seen.binary.back().size();
    }
    buffer.consume(buffer.size());
  }
  t.client.control_callback();
  co_return seen;
}

TEST(ForwardPump, PingsAtOnceThenEveryPeriodWhileTheServiceIsSilent) {
  with_tunnel(
      [](Tunnel& t) -> asio::awaitable<void> {
        auto start = Clock::now();
        // Reading answers the pings, which keeps the tunnel open well past
        // the 600 ms limit.
        Seen seen = co_await read_for(t, 1400ms);
        // One at once (well before a period), then one a period: never
        // more often, whatever a late one.
        EXPECT_GE(seen.pings.size(), 3u);
        EXPECT_LE(seen.pings.size(), 6u);
        if (!seen.pings.empty()) {
          EXPECT_LT(seen.pings[0] - start, 200ms);
        }
        EXPECT_FALSE(seen.ended);
        EXPECT_FALSE(t.ended);
      },
      PumpTimes{300ms, 600ms});
}

TEST(ForwardPump, ServiceBytesArriveAsBinaryFramesOfAtMostOneRead) {
  with_tunnel([](Tunnel& t) -> asio::awaitable<void> {
    std::string data(100000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    // Written while the client reads: 100 kB need not fit in the sockets'
    // buffers on a loaded machine, where a write before the read stalls.
    using namespace asio::experimental::awaitable_operators;
    auto [written, seen] =
        co_await (asio::async_write(t.far, asio::buffer(data), asio::use_awaitable) &&
                  read_for(t, 5000ms, data.size()));
    EXPECT_EQ(written, data.size());
    std::string joined;
    for (const auto& frame : seen.binary) {
      EXPECT_LE(frame.size(), 65536u);
      joined += frame;
    }
    EXPECT_GE(seen.binary.size(), 2u);
    EXPECT_EQ(joined, data);
  });
}

TEST(ForwardPump, OnlyBinaryClientFramesReachTheService) {
  with_tunnel([](Tunnel& t) -> asio::awaitable<void> {
    t.client.text(true);
    co_await t.client.async_write(asio::buffer(std::string("not for the service")),
                                  asio::use_awaitable);
    t.client.binary(true);
    co_await t.client.async_write(asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")),
                                  asio::use_awaitable);
    std::string got(18, '\0');
    co_await asio::async_read(t.far, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "GET / HTTP/1.0\r\n\r\n");
    // Nothing else is waiting on the service side.
    co_await pause(100ms);
    EXPECT_EQ(t.far.available(), 0u);
  });
}

TEST(ForwardPump, TheServiceClosingClosesTheLink) {
  with_tunnel([](Tunnel& t) -> asio::awaitable<void> {
    t.far.shutdown(tcp::socket::shutdown_send);
    Seen seen = co_await read_for(t, 1000ms);
    EXPECT_TRUE(seen.ended);
    if (!seen.ended) co_return;
    EXPECT_EQ(*seen.ended, websocket::error::closed);
    co_await pause(50ms);
    EXPECT_TRUE(t.ended);
  });
}

// The close frame is all the service's close waits for: a client that reads
// nothing more does not hold the tunnel open until the limit.
TEST(ForwardPump, TheServiceClosingEndsTheTunnelOnceTheCloseFrameIsOut) {
  with_tunnel([](Tunnel& t) -> asio::awaitable<void> {
    auto start = Clock::now();
    t.far.shutdown(tcp::socket::shutdown_send);
    for (int i = 0; i < 100 && !t.ended; ++i) co_await pause(10ms);
    EXPECT_TRUE(t.ended);
    EXPECT_LT(t.ended_at - start, 200ms);
    Seen seen = co_await read_for(t, 1000ms);
    EXPECT_TRUE(seen.ended);
  });
}

TEST(ForwardPump, AClientThatAnswersNothingIsCutOffAfterTheLimit) {
  with_tunnel([](Tunnel& t) -> asio::awaitable<void> {
    // Not reading: no pong goes back.
    auto start = Clock::now();
    for (int i = 0; i < 300 && !t.ended; ++i) co_await pause(10ms);
    EXPECT_TRUE(t.ended);
    EXPECT_GE(t.ended_at - start, 390ms);
    EXPECT_LT(t.ended_at - start, 2500ms);
  });
}

}  // namespace
}  // namespace nolm::server
