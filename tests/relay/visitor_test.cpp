#include "relay/visitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <set>

#include "relay/relay_end.h"
#include "relay/test_ca.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::relay {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::system_clock;
constexpr std::string_view kHost = "abcd1234.relay.test";

// Echoes every connection until its end; counts them.
asio::awaitable<void> echo_server(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<std::atomic<int>> accepted) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++*accepted;
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          char buffer[8192];
          while (true) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
            if (n > 0)
              co_await asio::async_write(s, asio::buffer(buffer, n),
                                         asio::as_tuple(asio::use_awaitable));
            if (rec) break;
          }
        }(std::move(socket)),
        asio::detached);
  }
}

class RelayVisitor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_relay_identity(dir / "relay");
    ASSERT_TRUE(loaded) << loaded.error();
    identity = std::move(*loaded);
    const int64_t now = testing::epoch_seconds(Clock::now());
    chain = ca.issue(identity->tls_key.get(), kHost, now - 60, now + 90 * 86400);
    ASSERT_TRUE(install_certificate(*identity, chain, kHost, Clock::now()));
    acceptor = std::make_shared<tcp::acceptor>(
        runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(runtime.executor(), echo_server(acceptor, accepted), asio::detached);
    end.start();
    link = VisitorLink{.executor = runtime.executor(),
                       .identity = identity.get(),
                       .hostname = std::string(kHost),
                       .table = end.table,
                       .control = end.control,
                       .data = end.data,
                       .target = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()),
                       .max_visitors = 2048,
                       .tls_timeout = 10s};
  }
  void TearDown() override {
    runtime.block_on([](std::shared_ptr<tcp::acceptor> a) -> asio::awaitable<void> {
      a->close();
      co_return;
    }(acceptor));
    close_all_streams(*end.table);
    end.close();
  }

  // The visitor's TLS client over its connection, trusting the test CA.
  asio::ssl::context client_context() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(ca.pem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_alpn_protos(ctx.native_handle(),
                            reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
    return ctx;
  }

  // A visit: handshake for `sni`, `text` sent, its echo read back; gives
  // the echo and the protocol agreed.
  std::pair<std::string, std::string> visit(uint32_t conn, std::string_view text) {
    using namespace asio::experimental::awaitable_operators;
    auto socket = end.connect(runtime.executor(), conn);
    open_visitor(link, Open{conn, "203.0.113.9:4444", std::string(kHost)});
    auto ctx = client_context();
    return runtime.block_on(
        [](std::shared_ptr<tcp::socket> socket, asio::ssl::context& ctx,
           std::string text) -> asio::awaitable<std::pair<std::string, std::string>> {
          asio::ssl::stream<tcp::socket&> tls(*socket, ctx);
          SSL_set_tlsext_host_name(tls.native_handle(), std::string(kHost).c_str());
          tls.set_verify_callback(asio::ssl::host_name_verification(std::string(kHost)));
          co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
          const unsigned char* alpn = nullptr;
          unsigned alpn_len = 0;
          SSL_get0_alpn_selected(tls.native_handle(), &alpn, &alpn_len);
          // Written and read back at once, as a large echo needs.
          std::string echo(text.size(), '\0');
          auto writing = asio::async_write(tls, asio::buffer(text), asio::use_awaitable);
          auto reading = asio::async_read(tls, asio::buffer(echo), asio::use_awaitable);
          co_await runtime::on_strand(std::move(writing) && std::move(reading));
          co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
          co_return std::pair{echo, std::string(reinterpret_cast<const char*>(alpn), alpn_len)};
        }(socket, ctx, std::string(text)));
  }

  // The next thing the relay saw.
  std::string next_seen() { return runtime.block_on(end.seen->pop()).value_or("closed"); }
  // The same, "nothing" when it saw nothing within `limit`.
  std::string next_seen_within(std::chrono::milliseconds limit) {
    return runtime.block_on(
        [](auto seen, std::chrono::milliseconds limit) -> asio::awaitable<std::string> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          co_await (seen->ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          co_return seen->try_pop().value_or("nothing");
        }(end.seen, limit));
  }

  runtime::Runtime runtime{{.threads = 4}};
  nolm::testing::TempDir dir;
  testing::TestCa ca;
  std::unique_ptr<RelayIdentity> identity;
  std::string chain;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  testing::RelayEnd end{runtime.executor()};
  VisitorLink link;
};

TEST_F(RelayVisitor, ServedOverTlsWithTheInstalledCertificate) {
  auto [echo, protocol] = visit(11, "hello through the relay");
  EXPECT_EQ(echo, "hello through the relay");
  EXPECT_EQ(protocol, "http/1.1");
  // Bigger than a window and a frame, both ways.
  std::string big(600000, 'b');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto [big_echo, _] = visit(12, big);
  EXPECT_TRUE(big_echo == big);
  // A name is resolved and its addresses tried in turn.
  link.target = "localhost:" + std::to_string(acceptor->local_endpoint().port());
  EXPECT_EQ(visit(13, "by name").first, "by name");
}

// The local server's bytes reach the visitor through a copy buffer of
// 8192 bytes: no TLS record it reads holds more.
TEST_F(RelayVisitor, TheLocalSidesBytesGoOutInRecordsOfAtMostTheCopyBuffer) {
  using namespace asio::experimental::awaitable_operators;
  auto socket = end.connect(runtime.executor(), 14);
  open_visitor(link, Open{14, "203.0.113.9:4444", std::string(kHost)});
  auto ctx = client_context();
  const std::string sent(300000, 'r');
  auto [got, largest] =
      runtime.block_on([](std::shared_ptr<tcp::socket> socket, asio::ssl::context& ctx,
                          std::string text) -> asio::awaitable<std::pair<size_t, size_t>> {
        asio::ssl::stream<tcp::socket&> tls(*socket, ctx);
        SSL_set_tlsext_host_name(tls.native_handle(), std::string(kHost).c_str());
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        size_t got = 0, largest = 0;
        auto writing = asio::async_write(tls, asio::buffer(text), asio::use_awaitable);
        auto reading = [&]() -> asio::awaitable<void> {
          std::vector<char> buffer(65536);
          while (got < text.size()) {
            auto [ec, n] = co_await tls.async_read_some(asio::buffer(buffer),
                                                        asio::as_tuple(asio::use_awaitable));
            got += n;
            largest = std::max(largest, n);
            if (ec) break;
          }
        };
        co_await runtime::on_strand(std::move(writing) && reading());
        co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return std::pair{got, largest};
      }(socket, ctx, sent));
  EXPECT_EQ(got, sent.size());
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, 8192u);
}

TEST_F(RelayVisitor, RefusedOpensAnswerReset) {
  link.max_visitors = 1;
  auto held = end.connect(runtime.executor(), 1);
  open_visitor(link, Open{1, "p", std::string(kHost)});  // takes the one place
  struct Case {
    std::string sni;
    bool certificate;
    std::string_view reset;
  };
  const Case cases[] = {
      {"ABCD1234.relay.test", true,
       R"({"type":"reset","conn":2,"reason":"not this server's name"})"},
      {"other.relay.test", true, R"({"type":"reset","conn":2,"reason":"not this server's name"})"},
      {std::string(kHost), false, R"({"type":"reset","conn":2,"reason":"no certificate yet"})"},
      {std::string(kHost), true, R"({"type":"reset","conn":2,"reason":"too many visitors"})"},
  };
  TlsConfig installed = identity->tls();
  for (const auto& c : cases) {
    identity->set_tls(c.certificate ? installed : nullptr);
    open_visitor(link, Open{2, "p", c.sni});
    EXPECT_EQ(next_seen(), c.reset) << c.sni;
    EXPECT_EQ(end.table->size(), 1u);
  }
  // A tunnel's rule that knows no target for the name refuses it the same way.
  identity->set_tls(installed);
  link.route = [](std::string_view, std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  open_visitor(link, Open{2, "p", "share.relay.test"});
  EXPECT_EQ(next_seen(), R"({"type":"reset","conn":2,"reason":"not this server's name"})");
  EXPECT_EQ(end.table->size(), 1u);
}

TEST_F(RelayVisitor, SilentVisitorAndMissingServerAreClosedWithALine) {
  link.tls_timeout = 300ms;
  auto closed = std::make_shared<runtime::Queue<uint32_t>>();
  link.on_closed = [closed](uint32_t conn) { closed->try_push(conn); };
  ::testing::internal::CaptureStderr();
  auto silent = end.connect(runtime.executor(), 21);
  open_visitor(link, Open{21, "198.51.100.7:1\n[forged]", std::string(kHost)});
  EXPECT_EQ(next_seen(), "end 21");
  silent->close();  // the visitor goes too: the relay ends the stream

  // Its handshake done, a visitor is joined to the local server before it
  // sends a byte, and stays while it is quiet.
  auto ctx = client_context();
  auto quiet = end.connect(runtime.executor(), 23);
  open_visitor(link, Open{23, "p", std::string(kHost)});
  runtime.block_on(
      [](std::shared_ptr<tcp::socket> socket, asio::ssl::context& ctx) -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket&> tls(*socket, ctx);
        SSL_set_tlsext_host_name(tls.native_handle(), std::string(kHost).c_str());
        co_await tls.async_handshake(asio::ssl::stream_base::client,
                                     asio::as_tuple(asio::use_awaitable));
      }(quiet, ctx));
  EXPECT_TRUE(nolm::testing::eventually([&] { return accepted->load() == 1; }, 10s))
      << "the local server was not dialled at the handshake";
  // Three of the handshake's limits later it is still there.
  EXPECT_EQ(next_seen_within(900ms), "nothing");
  quiet->close();
  std::set<uint32_t> ended;
  while (!ended.contains(23)) ended.insert(*runtime.block_on(closed->pop()));
  // What its end told the relay came before its task ended.
  while (next_seen_within(100ms) != "nothing") {
  }

  // Nothing listens: the TLS side finishes, the request's connect fails.
  const std::string dead_target = link.target;
  runtime.block_on([](std::shared_ptr<tcp::acceptor> a) -> asio::awaitable<void> {
    a->close();
    co_return;
  }(acceptor));
  auto socket = end.connect(runtime.executor(), 22);
  open_visitor(link, Open{22, "p", std::string(kHost)});
  runtime.block_on(
      [](std::shared_ptr<tcp::socket> socket, asio::ssl::context& ctx) -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket&> tls(*socket, ctx);
        SSL_set_tlsext_host_name(tls.native_handle(), std::string(kHost).c_str());
        co_await tls.async_handshake(asio::ssl::stream_base::client,
                                     asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(tls, asio::buffer(std::string_view("GET / HTTP/1.1\r\n")),
                                   asio::as_tuple(asio::use_awaitable));
        char byte;
        co_await tls.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      }(socket, ctx));
  EXPECT_EQ(next_seen(), "end 22");
  socket->close();
  // The lines come as the visitor tasks end, after their End.
  while (ended.size() < 3) ended.insert(*runtime.block_on(closed->pop()));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("visitor 21 from 198.51.100.7:1\\n[forged]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("visitor 21 from 198.51.100.7:1\\n[forged] closed: TLS handshake timed out\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("visitor 22 from p closed: connect " + dead_target + ": Connection refused\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(end.table->size(), 0u);
}

}  // namespace
}  // namespace nolm::relay
