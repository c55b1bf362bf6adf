// The link writer against a WebSocket peer on loopback: a ping at once and
// then one per interval, texts in queue order, and the socket's sending
// side shut once every sender is gone and the queued texts went out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/runtime.h"
#include "server_registry/connection.h"

namespace nolm::servers {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::vector<Clock::time_point> pings;
  std::vector<std::string> texts;
  bool ended = false;
};

// The peer: records pings and texts until the writer's side ends.
asio::awaitable<Seen> peer(tcp::acceptor& acceptor) {
  Seen seen;
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  ws.control_callback([&seen](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) seen.pings.push_back(Clock::now());
  });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    seen.texts.push_back(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  seen.ended = true;
  co_return seen;
}

asio::awaitable<std::shared_ptr<machines::ServerSocket>> client(tcp::endpoint at) {
  auto ws = std::make_shared<machines::ServerSocket>(co_await asio::this_coro::executor,
                                                     /*tls=*/false);
  co_await ws->lowest().async_connect(at, asio::use_awaitable);
  co_await ws->visit(
      [](auto& s) { return s.async_handshake("127.0.0.1", "/", asio::use_awaitable); });
  co_return ws;
}

// Runs the writer with `texts` queued at once (more pushed by `later` after
// `wait`), then drops the senders; what the peer saw.
Seen run_writer(std::vector<std::string> texts, std::chrono::milliseconds ping_every,
                std::chrono::milliseconds wait, Clock::time_point& started) {
  auto executor = asio::make_strand(runtime::Runtime::global().executor());
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto seen = asio::co_spawn(executor, peer(acceptor), asio::use_future);
  auto ws = asio::co_spawn(executor, client(acceptor.local_endpoint()), asio::use_future).get();
  auto [sender, receiver] = make_link_queue();
  started = Clock::now();
  for (auto& t : texts) EXPECT_TRUE(sender.push(t));
  auto done = asio::co_spawn(executor, write_server_link(std::move(receiver), ws, ping_every),
                             asio::use_future);
  std::this_thread::sleep_for(wait);
  {
    LinkSender copy = sender;  // a second sender: the queue stays open while it lives
    EXPECT_TRUE(copy.push("after the wait"));
  }
  { auto gone = std::move(sender); }
  done.get();
  return seen.get();
}

TEST(LinkWriter, PingsAtOnceThenEveryInterval) {
  Clock::time_point started;
  Seen seen =
      run_writer({}, std::chrono::milliseconds(200), std::chrono::milliseconds(700), started);
  ASSERT_GE(seen.pings.size(), 3u);
  // The first one before the first interval ran out; the k-th no sooner
  // than k intervals after the start (a loaded machine may delay a tick,
  // never bring it on). The peer reads each ping some time after it went,
  // so a ping read late and the next read on time can lie closer together
  // than an interval: only the time from the start shows an early one.
  EXPECT_LT(seen.pings[0] - started, std::chrono::milliseconds(200));
  for (size_t i = 1; i < seen.pings.size(); ++i)
    EXPECT_GE(seen.pings[i] - started, std::chrono::milliseconds(200) * i) << i;
  EXPECT_TRUE(seen.ended);
}

TEST(LinkWriter, TextsLeaveInQueueOrderAndTheLastSenderEndsIt) {
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(R"({"id":)" + std::to_string(i) + "}");
  Clock::time_point started;
  Seen seen = run_writer(texts, std::chrono::seconds(15), std::chrono::milliseconds(50), started);
  texts.push_back("after the wait");
  EXPECT_EQ(seen.texts, texts);
  EXPECT_EQ(seen.pings.size(), 1u);
  EXPECT_TRUE(seen.ended);
}

TEST(LinkWriter, PushFailsOnceTheWriterEnded) {
  auto [sender, receiver] = make_link_queue();
  receiver.end();
  EXPECT_FALSE(sender.push("dropped"));
}

}  // namespace
}  // namespace nolm::servers
