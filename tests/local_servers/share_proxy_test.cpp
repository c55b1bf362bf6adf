// The share proxy against a real development server (tests/peers/dev_server):
// headers set for the server, kept and redialled upstream connections,
// upgrades bridged and cut by a stop, a failed accept ending the proxy, the
// mends' limits, big bodies streamed.

#include "local_servers/share_proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/eventually.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::local_servers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nolm::testing::eventually;

struct DevServer {
  DevServer(const std::filesystem::path& dir, std::string address = "127.0.0.1")
      : out(dir / ("dev-" + address + ".out")),
        program(nolm::testing::start_program_at(
            "/usr/bin/python3",
            {std::string(NOLM_SOURCE_DIR) + "/tests/peers/dev_server/dev_server.py", "0", address},
            nolm::testing::environment_with({}), out, true)) {
    eventually([&] { return nolm::testing::slurp(out).find("\"port\"") != std::string::npos; },
               60s);
    std::smatch m;
    std::string text = nolm::testing::slurp(out);
    if (std::regex_search(text, m, std::regex(R"("port": (\d+))")))
      port = static_cast<uint16_t>(std::stoi(m[1]));
  }
  std::filesystem::path out;
  nolm::testing::Program program;
  uint16_t port = 0;
};

// A visitor on a plain socket, so each test says exactly what it sends.
struct Visitor {
  explicit Visitor(const std::string& address) {
    auto colon = address.rfind(':');
    socket.connect({asio::ip::make_address(address.substr(0, colon)),
                    static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // One answer: its head, then as many body bytes as it says (none for an
  // answer to HEAD); empty when the connection closed first.
  std::string answer(bool to_head = false) {
    std::string text = pending;
    pending.clear();
    char buffer[65536];
    boost::system::error_code ec;
    while (text.find("\r\n\r\n") == std::string::npos) {
      size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return "";
      text.append(buffer, n);
    }
    size_t end = text.find("\r\n\r\n") + 4;
    std::smatch m;
    std::string head = text.substr(0, end);
    size_t length = 0;
    if (!to_head &&
        std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
      length = std::stoul(m[1]);
    while (text.size() < end + length) {
      size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      text.append(buffer, n);
    }
    pending = text.substr(std::min(text.size(), end + length));
    return text.substr(0, end + length);
  }
  static nlohmann::json body(const std::string& answer) {
    return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  }
  // True when the proxy closed the connection with nothing more to read.
  bool closed() {
    char byte;
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && ec;
  }
  // The same, waiting at most `limit` for the close.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    return closed();
  }
  asio::io_context io;
  tcp::socket socket{io};
  std::string pending;
};

std::string get(std::string path, std::string extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: abc.relay.test:443\r\n" + extra + "\r\n";
}

// The inode of this process's socket listening on 127.0.0.1 at `port`, from
// /proc/net/tcp; empty when there is none.
std::string listener_inode(uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (address == local && state == "0A") return inode;
  }
  return "";
}

// This process's descriptor of the socket with that inode, or -1.
int descriptor_of(const std::string& inode) {
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path(), gone) == target)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

uint16_t port_of(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

class ShareProxyTest : public ::testing::Test {
 protected:
  std::unique_ptr<ShareProxy> proxy(uint16_t port, ProxyOptions options = {}) {
    auto made = serve_shared_port(link, port, std::move(options));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  nolm::testing::TempDir dir;
  std::shared_ptr<LinkCell> link = std::make_shared<LinkCell>();
};

TEST_F(ShareProxyTest, HostAndTheLinksOriginAreTheDevServersOwn) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  const std::string local = "localhost:" + std::to_string(dev.port);
  Visitor v(p->local_address());
  // Before the link is known, every origin passes as it came.
  v.send(get("/echo", "Origin: https://abc.relay.test\r\n"));
  auto before = Visitor::body(v.answer());
  EXPECT_EQ(before["host"], local);
  EXPECT_EQ(before["origin"], "https://abc.relay.test");
  link->set("https://abc.relay.test");
  v.send(get("/echo", "Origin: https://abc.relay.test\r\n"));
  EXPECT_EQ(Visitor::body(v.answer())["origin"], "http://" + local);
  v.send(get("/echo", "Origin: https://elsewhere.test\r\n"));
  EXPECT_EQ(Visitor::body(v.answer())["origin"], "https://elsewhere.test");
  v.send(get("/echo"));
  EXPECT_EQ(Visitor::body(v.answer())["origin"], nullptr);
}

TEST_F(ShareProxyTest, OneUpstreamPerVisitorRedialledWhenTheServerDropsIt) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  Visitor a(p->local_address()), b(p->local_address());
  a.send(get("/echo"));
  auto first = Visitor::body(a.answer());
  a.send(get("/echo"));
  auto kept = Visitor::body(a.answer());
  EXPECT_EQ(kept["port"], first["port"]);  // the same upstream connection
  b.send(get("/echo"));
  EXPECT_NE(Visitor::body(b.answer())["port"], first["port"]);  // its own
  // The server closes its side after answering; the next request dials again.
  a.send(get("/drop"));
  EXPECT_EQ(Visitor::body(a.answer())["port"], first["port"]);
  std::string again;
  ASSERT_TRUE(eventually([&] {
    a.send(get("/echo"));
    again = a.answer();
    return !again.empty();
  }));
  EXPECT_NE(Visitor::body(again)["port"], first["port"]);
}

TEST_F(ShareProxyTest, AnswersOnOneKeptConnectionEachEndWhereTheirLengthSays) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  // The dev server answers HEAD with 501, a length and no body to wait for.
  Visitor head(p->local_address());
  head.send("HEAD /echo HTTP/1.1\r\nHost: abc.relay.test:443\r\n\r\n");
  EXPECT_TRUE(head.answer(true).starts_with("HTTP/1.1 501"));
  Visitor v(p->local_address());
  // Sized bodies sent behind each other: each ends where its length says,
  // and what followed it is the next answer.
  v.send(get("/bytes/1") + get("/bytes/300000") + get("/echo"));
  for (size_t size : {1u, 300000u}) {
    std::string answer = v.answer();
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), size);
    for (size_t i = 0; i < size; ++i)
      ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << "byte " << i << " of " << size;
  }
  EXPECT_EQ(Visitor::body(v.answer())["path"], "/echo");
}

TEST_F(ShareProxyTest, AnAnswerCutShortEndsTheVisitorsConnectionWithWhatCame) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  // Past what one read takes, and within it.
  for (size_t size : {1000u, 300000u}) {
    SCOPED_TRACE(size);
    Visitor v(p->local_address());
    v.send(get("/short/" + std::to_string(size)));
    std::string answer = v.answer();
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, size / 2);
    EXPECT_TRUE(v.closed());
  }
}

TEST_F(ShareProxyTest, NoDevServerOrNotTheSessionsPortClosesUnanswered) {
  uint16_t port;
  {
    DevServer gone(dir.path());
    port = gone.port;
  }
  auto p = proxy(port);
  Visitor v(p->local_address());
  v.send(get("/echo"));
  EXPECT_TRUE(v.closed());

  // A server on the port, but the port is no longer the session's.
  DevServer dev(dir.path());
  ProxyOptions options;
  options.still_served = []() -> asio::awaitable<bool> { co_return false; };
  auto q = proxy(dev.port, options);
  Visitor w(q->local_address());
  w.send(get("/echo"));
  EXPECT_TRUE(w.closed());
}

TEST_F(ShareProxyTest, AnUpgradeIsBridgedAndEndsWithTheShare) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  // Answered with another status: an ordinary answer.
  Visitor plain(p->local_address());
  plain.send(get("/echo", "Upgrade: websocket\r\nConnection: Upgrade\r\n"));
  auto answer = plain.answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(Visitor::body(answer)["upgrade"], "websocket");

  Visitor v(p->local_address());
  v.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"));
  auto switched = v.answer();
  EXPECT_TRUE(switched.starts_with("HTTP/1.1 101")) << switched;
  for (std::string text : {std::string("hello"), std::string(100000, 'x')}) {
    v.send(text);
    std::string back(text.size(), '\0');
    asio::read(v.socket, asio::buffer(back));
    EXPECT_EQ(back, text);
  }
  p.reset();  // the share stops: the bridged stream closes at once
  EXPECT_TRUE(v.closed());
}

TEST_F(ShareProxyTest, AFailedAcceptClosesTheListenerAndEveryConnection) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  Visitor kept(p->local_address());
  kept.send(get("/echo"));
  ASSERT_FALSE(kept.answer().empty());
  Visitor bridged(p->local_address());
  bridged.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"));
  ASSERT_TRUE(bridged.answer().starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(eventually([&] { return p->connections() == 2; }));

  // A listening socket shut down under a waiting accept makes it fail.
  const uint16_t port = port_of(p->local_address());
  const std::string inode = listener_inode(port);
  ASSERT_FALSE(inode.empty());
  const int listener = descriptor_of(inode);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);

  for (Visitor* v : {&kept, &bridged}) EXPECT_TRUE(v->closed_within(20s));
  EXPECT_TRUE(eventually([&] { return descriptor_of(inode) < 0; }));
  EXPECT_TRUE(eventually([&] { return p->connections() == 0; }));
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  p.reset();  // dropping the ended proxy stops nothing twice
}

TEST_F(ShareProxyTest, ASilentVisitorIsClosedAfterTheHeadLimit) {
  DevServer dev(dir.path());
  ProxyOptions options;
  options.head = 300ms;  // the margin: the test only checks the close came after it
  auto p = proxy(dev.port, options);
  auto start = std::chrono::steady_clock::now();
  Visitor v(p->local_address());
  EXPECT_TRUE(v.closed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // One that sends its head in time is served.
  Visitor w(p->local_address());
  w.send(get("/echo"));
  EXPECT_FALSE(w.answer().empty());
}

TEST_F(ShareProxyTest, ConnectionsPastTheCapAreClosedAtOnce) {
  DevServer dev(dir.path());
  ProxyOptions options;
  options.max_connections = 4;  // the cap scaled down from 256
  auto p = proxy(dev.port, options);
  std::vector<std::unique_ptr<Visitor>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Visitor>(p->local_address()));
  ASSERT_TRUE(eventually([&] { return p->connections() == 4; }));
  Visitor over(p->local_address());
  EXPECT_TRUE(over.closed());
  held[0]->send(get("/echo"));
  EXPECT_FALSE(held[0]->answer().empty());
  held.clear();
  ASSERT_TRUE(eventually([&] { return p->connections() == 0; }));
  Visitor next(p->local_address());
  next.send(get("/echo"));
  EXPECT_FALSE(next.answer().empty());
}

TEST_F(ShareProxyTest, AServerOnlyOnIpv6LoopbackIsReachedWhenLocalhostNamesIt) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool six = false;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) == 0) {
    for (auto* a = found; a; a = a->ai_next) six |= a->ai_family == AF_INET6;
    ::freeaddrinfo(found);
  }
  if (!six) GTEST_SKIP() << "localhost does not resolve to ::1 on this machine";
  DevServer dev(dir.path(), "::1");
  auto p = proxy(dev.port);
  Visitor v(p->local_address());
  v.send(get("/echo"));
  EXPECT_EQ(Visitor::body(v.answer())["peer"], "::1");
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

TEST_F(ShareProxyTest, TwoHundredMegabytesStreamBothWaysInFlatMemory) {
  DevServer dev(dir.path());
  auto p = proxy(dev.port);
  constexpr size_t kSize = 200u << 20;
  const auto upload = dir / "upload";
  {
    std::ofstream out(upload, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kSize / block.size(); ++i) {
      for (auto& b : block) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const long before = rss_kib();
  const std::string base = "http://" + p->local_address();
  auto up = nolm::testing::curl({"--max-time", "300", "-T", upload.string(), "-X", "POST", "-H",
                                 "Content-Type: application/octet-stream", base + "/sha256"},
                                dir.path());
  ASSERT_EQ(up.exit_code, 0) << up.out;
  std::string expected = nolm::testing::run_text("sha256sum '" + upload.string() + "'");
  EXPECT_EQ(nlohmann::json::parse(up.out)["sha256"], expected.substr(0, 64));

  const auto download = dir / "download";
  auto down = nolm::testing::curl(
      {"--max-time", "300", "-o", download.string(), base + "/bytes/" + std::to_string(kSize)},
      dir.path());
  ASSERT_EQ(down.exit_code, 0) << down.out;
  EXPECT_EQ(std::filesystem::file_size(download), kSize);
  std::string pattern_digest = nolm::testing::run_text(
      "/usr/bin/python3 -c \"import hashlib;p=bytes(range(256))*256;h=hashlib.sha256()\n"
      "n=" +
      std::to_string(kSize) +
      "\nwhile n>0:\n  b=p[:min(n,len(p))];h.update(b);n-=len(b)\n"
      "print(h.hexdigest())\"");
  std::string got = nolm::testing::run_text("sha256sum '" + download.string() + "'");
  EXPECT_EQ(got.substr(0, 64), pattern_digest.substr(0, 64));
  // Bodies pass in pieces: the process grows by far less than what went through.
  EXPECT_LT(rss_kib() - before, 64 * 1024) << "KiB grown";
}

}  // namespace
}  // namespace nolm::local_servers
