// The relay between a client and a shared machine, in process on loopback
// with short times: a fake machine server stands for the other machine.
#include "headless_server/relay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "machines/machines.h"
#include "store/data_dir.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nolm::testing::write_file;

// The tests below treat the second value as the tick and the third as the silence limit. Their
// time bounds are worked out from these numbers, so a change here means checking those bounds too,
// such as the 390ms floor that sits just under the 400ms limit.
constexpr RelayTimes kTimes{300ms, 100ms, 400ms};

// Suspends the calling coroutine alone, so the others on the same io_context keep running
// meanwhile. With as_tuple a wait that fails comes back as a value, which is dropped, and the
// pause just ends early instead of throwing.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the fake machine saw and how it behaves.
struct Machine {
  // no_handshake takes the TCP connection but leaves the WebSocket upgrade unanswered, so the
  // other side sees a host that is reachable and mute.
  enum class Mode { answer, silent, no_handshake } mode = Mode::answer;
  std::string hello;
  std::vector<std::string> pings;  // payloads
  std::vector<std::string> frames;
};

// Accepts one link: takes the relayed hello, sends a text and a binary
// frame, then echoes text frames (answer), or stops reading (silent).
asio::awaitable<void> machine_server(tcp::acceptor& acceptor, Machine& m) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (m.mode == Machine::Mode::no_handshake) {
    // Longer than the 300ms and 400ms in kTimes, so the opening has to fail by the relay's own
    // limit and not because this socket closed.
    co_await pause(2000ms);
    co_return;
  }
  WsStream ws{beast::tcp_stream(std::move(socket))};
  // Beast calls this from inside read operations. It is set before the accept so that no ping is
  // missed, and it records nothing more once the silent mode has stopped reading.
  ws.control_callback([&m](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) m.pings.emplace_back(payload);
  });
  auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  beast::flat_buffer buffer;
  auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  m.hello = beast::buffers_to_string(buffer.data());
  // async_read appends to the buffer, so without this the hello would stand in front of the first
  // echoed frame.
  buffer.consume(buffer.size());
  ws.text(true);
  // The temporary string lives until the whole co_await expression ends, so the buffer stays valid
  // while the write is suspended.
  co_await ws.async_write(asio::buffer(std::string(R"({"identity":"machine"})")),
                          asio::as_tuple(asio::use_awaitable));
  ws.binary(true);
  // Eight bytes: two control bytes and the six letters of "packed". The p is no hex digit, so it
  // ends the second escape.
  co_await ws.async_write(asio::buffer(std::string("\x01\x02packed", 8)),
                          asio::as_tuple(asio::use_awaitable));
  if (m.mode == Machine::Mode::silent) {
    // Keeps the socket open without reading. The relay then meets silence and not a disconnect,
    // which is what the silence tests need.
    co_await pause(3000ms);
    co_return;
  }
  for (;;) {
    auto [e, k] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
    m.frames.push_back(beast::buffers_to_string(buffer.data()));
    // The stream was left in binary mode above, so each echo takes over the kind of the frame just
    // read: "call" goes back as text, "bin" as binary.
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    // Must follow the write, which sends straight from this buffer.
    buffer.consume(buffer.size());
  }
}

// The client's side of one run. ended stays empty if the client saw no end before the run was
// over, and ended_at means something only when ended is set.
struct Received {
  std::vector<std::pair<bool, std::string>> frames;  // (text, bytes)
  std::optional<boost::system::error_code> ended;
  Clock::time_point ended_at{};
  // Stays at the clock's epoch unless serve_relay returned; relay() reports that case through its
  // own check of relay_done.
  Clock::time_point relay_done_at{};
};

// Points NOLM_HOME at a fresh temporary directory for each test. home_ must be declared before
// env_, whose initializer reads its path.
class Relay : public ::testing::Test {
 protected:
  Relay() : env_("NOLM_HOME", home_.path().c_str()) { store::forget_data_dir_for_tests(); }
  // Runs before env_ and home_ are destroyed, so the directory is forgotten while it still exists.
  ~Relay() override { store::forget_data_dir_for_tests(); }

  // Runs a relay for a hello naming "m", with `client_steps` played on the
  // client side; what the client received.
  template <class Steps>
  Received relay(Machine& machine, Hello hello, Steps client_steps, std::size_t close_after = 0,
                 RelayTimes times = kTimes) {
    // Client, relay and fake machine all run as coroutines on this one context in the test's
    // thread, so got, machine and relay_done need no lock.
    asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor has to exist before servers.json is
    // written, since the chosen port goes into the url there.
    tcp::acceptor machine_acceptor(io, {asio::ip::address_v4::loopback(), 0});
    write_file(home_.path() / "settings.json", R"({"shareMachines": true})");
    write_file(
        home_.path() / "servers.json",
        json::array({{{"id", "i1"},
                      {"name", "m"},
                      {"url", "ws://127.0.0.1:" +
                                  std::to_string(machine_acceptor.local_endpoint().port())}}})
            .dump());
    // The id "i1" ties this token to the entry above. It differs from the client's own token, so
    // the hello the machine receives shows which of the two was sent.
    write_file(home_.path() / "credentials.json", R"({"server:i1": "machine-token"})");
    tcp::acceptor link(io, {asio::ip::address_v4::loopback(), 0});
    WsStream client{beast::tcp_stream(io.get_executor())};
    WsStream server{beast::tcp_stream(io.get_executor())};
    Received got;
    bool relay_done = false;
    asio::co_spawn(io, machine_server(machine_acceptor, machine), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await beast::get_lowest_layer(client).socket().async_connect(link.local_endpoint(),
                                                                          asio::use_awaitable);
          beast::get_lowest_layer(server).socket() =
              co_await link.async_accept(asio::use_awaitable);
          // The server side needs a coroutine of its own: the client's handshake completes only
          // while the server is accepting it, so awaiting one after the other would hang.
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                co_await server.async_accept(asio::use_awaitable);
                co_await serve_relay(server, hello, times);
                relay_done = true;
                got.relay_done_at = Clock::now();
              },
              asio::detached);
          co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
          co_await client_steps(client);
          beast::flat_buffer buffer;
          for (;;) {
            auto [ec, n] = co_await client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
              got.ended = ec;
              got.ended_at = Clock::now();
              break;
            }
            got.frames.emplace_back(client.got_text(), beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            // With close_after 0 this never matches, because the size is at least 1 here, and the
            // client reads until the other side ends the link.
            if (got.frames.size() == close_after) {
              co_await client.async_close(websocket::close_reason{},
                                          asio::as_tuple(asio::use_awaitable));
              got.ended = websocket::error::closed;
              got.ended_at = Clock::now();
              break;
            }
          }
          // Gives the relay up to 4 s (400 times 10ms) to return. The stop is then needed because
          // a fake machine may still be in its long pause and would keep run_for busy.
          for (int i = 0; i < 400 && !relay_done; ++i) co_await pause(10ms);
          io.stop();
        },
        asio::detached);
    // Taken before the context runs, so measured times include connecting and both handshakes.
    started_ = Clock::now();
    io.run_for(5s);
    EXPECT_TRUE(relay_done);
    return got;
  }

  Hello hello() {
    Hello h;
    h.v = 1;
    h.token = "client-token";
    h.via = "m";
    h.counts = true;
    h.deflate = true;
    h.client = "devaze";
    return h;
  }

  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_;
  Clock::time_point started_{};
};

TEST_F(Relay, PassesFramesBothWaysAndKeepsPingsToItself) {
  Machine machine;
  // The 4 counts the machine's two opening frames and the two echoes; after the fourth the client
  // closes the link itself.
  auto got = relay(
      machine, hello(),
      [](WsStream& client) -> asio::awaitable<void> {
        co_await client.async_ping(websocket::ping_data("from-client"), asio::use_awaitable);
        client.text(true);
        co_await client.async_write(asio::buffer(std::string("call")), asio::use_awaitable);
        client.binary(true);
        co_await client.async_write(asio::buffer(std::string("bin")), asio::use_awaitable);
      },
      4);
  // Only the relayed keys, in byte order, with the machine's token.
  EXPECT_EQ(machine.hello, R"({"counts":true,"deflate":true,"token":"machine-token","v":1})");
  EXPECT_EQ(machine.frames, (std::vector<std::string>{"call", "bin"}));
  // The relay's own pings went to the machine; the client's did not.
  EXPECT_FALSE(machine.pings.empty());
  // The client's ping carried "from-client", so a forwarded one would show up here as a payload
  // that is not empty.
  for (const auto& ping : machine.pings) EXPECT_EQ(ping, "");
  ASSERT_GE(got.frames.size(), 4u);
  EXPECT_EQ(got.frames[0], std::make_pair(true, std::string(R"({"identity":"machine"})")));
  // A compressed frame reaches the client as it was sent.
  EXPECT_EQ(got.frames[1], std::make_pair(false, std::string("\x01\x02packed", 8)));
  EXPECT_EQ(got.frames[2], std::make_pair(true, std::string("call")));
  EXPECT_EQ(got.frames[3], std::make_pair(false, std::string("bin")));
}

TEST_F(Relay, AMachineThatFallsSilentEndsTheRelay) {
  Machine machine;
  machine.mode = Machine::Mode::silent;
  auto got = relay(machine, hello(), [](WsStream&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(got.ended);
  // Its last frame came at once; the end comes within a tick after the
  // silence limit.
  auto after = got.ended_at - started_;
  EXPECT_GE(after, 390ms);
  // Below the 3000ms for which the fake machine holds its socket, so the end cannot come from the
  // machine hanging up.
  EXPECT_LT(after, 3000ms);
}

// The close frames go out and the relay ends: a machine and a client that
// read nothing for a while do not hold it while their answers are awaited.
TEST_F(Relay, EndingSendsTheCloseFramesWithoutAwaitingAnswers) {
  Machine machine;
  machine.mode = Machine::Mode::silent;
  // The client reads nothing for 1500ms and the machine for 3000ms. A relay that waited for either
  // one's close answer would break the 1000ms bound below.
  auto got =
      relay(machine, hello(), [](WsStream&) -> asio::awaitable<void> { co_await pause(1500ms); });
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(*got.ended, websocket::error::closed);
  // The silence limit and at most a tick, not the time of an answer.
  EXPECT_LT(got.relay_done_at - started_, 1000ms);
}

TEST_F(Relay, SharingSwitchedOffEndsTheRelayWithoutWaitingForATick) {
  Machine machine;
  const fs::path settings = home_.path() / "settings.json";
  // Ticks far apart, so only the change notice can end it in time.
  const RelayTimes far_ticks{300ms, 10s, 20s};
  auto got = relay(
      machine, hello(),
      [&settings](WsStream&) -> asio::awaitable<void> {
        // Lets the relay get going first. The file is written before the notice is raised, so
        // whoever wakes on it finds the new value.
        co_await pause(50ms);
        write_file(settings, R"({"shareMachines": false})");
        machines::machines_changed().raise();
      },
      0, far_ticks);
  ASSERT_TRUE(got.ended);
  EXPECT_LT(got.ended_at - started_, 2000ms);
}

TEST_F(Relay, OpeningFailuresReachTheClientAsOneErrFrame) {
  struct Case {
    const char* what;
    Machine::Mode mode;
    std::string via;
    std::string err;
  };
  const Case cases[] = {
      {"a machine that never answers the handshake", Machine::Mode::no_handshake, "m",
       "m did not answer in time"},
      {"an unknown machine", Machine::Mode::answer, "other", "this server shares no such machine"},
  };
  // Each case gets a new machine, port and set of files in the same home directory.
  for (const auto& c : cases) {
    Machine machine;
    machine.mode = c.mode;
    Hello h = hello();
    h.via = c.via;
    auto got = relay(machine, h, [](WsStream&) -> asio::awaitable<void> { co_return; });
    // Exactly one frame, so neither the machine's identity nor a second error may reach the
    // client.
    ASSERT_EQ(got.frames.size(), 1u) << c.what;
    EXPECT_EQ(got.frames[0], std::make_pair(true, json({{"err", c.err}}).dump())) << c.what;
    EXPECT_TRUE(got.ended) << c.what;
  }
}

}  // namespace
}  // namespace nolm::server
