// The accept loop's set of connection tasks, and the request-line peek that
// routes each connection.
#include "headless_server/accept_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "headless_server/connection.h"
#include "headless_server/serve_hub.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;
namespace beast = boost::beast;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A data directory of the test's own, with an "attachments" folder to
// serve, that the server takes for NOLM_HOME while it lives.
class FileHome {
 public:
  FileHome() {
    store::forget_data_dir_for_tests();
    std::filesystem::create_directories(home_ / "attachments");
  }
  ~FileHome() { store::forget_data_dir_for_tests(); }
  std::filesystem::path operator/(std::string_view name) const { return home_ / name; }

 private:
  nolm::testing::TempDir home_;
  nolm::testing::ScopedEnv env_{"NOLM_HOME", home_.path().c_str()};
};

// `size` bytes of the alphabet over and over.
std::string letters(std::size_t size) {
  std::string out(size, 'x');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// A plain client socket; every call gives up after a few seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or `limit` passes).
  std::string read_to_end(std::chrono::milliseconds limit = 5s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// A listener on a free loopback port of its own.
tcp::acceptor loopback_listener(runtime::Runtime& runtime) {
  tcp::acceptor acceptor(runtime.executor());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

class AcceptLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeHub::global().reset_for_tests();
    tcp::acceptor acceptor = loopback_listener(runtime_);
    port_ = acceptor.local_endpoint().port();
    auto on_count = [this](std::size_t n) {
      running_ = n;
      std::size_t seen = most_.load();
      while (n > seen && !most_.compare_exchange_weak(seen, n)) {
      }
    };
    auto moved = move_to_accept_thread(acceptor);
    ASSERT_TRUE(moved) << moved.error();
    accept_thread_ = moved->get_executor();
    asio::co_spawn(
        loop_strand_,
        serve_select_loop(std::move(*moved), runtime_.executor(),
                          std::make_shared<const std::string>(kToken), "/nonexistent", on_count),
        asio::bind_cancellation_slot(drop_.slot(),
                                     [this](std::exception_ptr) { loop_ended_ = true; }));
  }
  // The loop's tasks and threads outlive the case unless it waits for them:
  // a task on a file loop reports its end to `on_count`, which writes to
  // this fixture, and the accept thread lets go of the loop's frame, which
  // holds executors of `runtime_`, only after the loop's end is heard.
  void TearDown() override {
    drop_loop();
    eventually([this] { return loop_ended_.load(); }, 30s);
    EXPECT_TRUE(loop_ended_.load());
    EXPECT_TRUE(running_settles_at(0)) << running_.load() << " still running";
    if (accept_thread_) {
      std::promise<void> let_go;
      asio::post(accept_thread_, [&let_go] { let_go.set_value(); });
      EXPECT_EQ(let_go.get_future().wait_for(30s), std::future_status::ready);
    }
    runtime_.stop();
    ServeHub::global().reset_for_tests();
  }
  void drop_loop() {
    asio::post(loop_strand_, [this] { drop_.emit(asio::cancellation_type::terminal); });
  }
  bool running_settles_at(std::size_t n) {
    return eventually([&] { return running_.load() == n; }, 30s);
  }

  runtime::Runtime runtime_{runtime::Runtime::Options{.threads = 4}};
  asio::strand<asio::any_io_executor> loop_strand_ = asio::make_strand(runtime_.executor());
  asio::cancellation_signal drop_;
  std::atomic<bool> loop_ended_{false};
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> most_{0};
  std::uint16_t port_ = 0;
  asio::any_io_executor accept_thread_;
};

TEST_F(AcceptLoop, AThousandConnectionsOpenedAndClosedLeaveNoTaskBehind) {
  for (int i = 0; i < 1000; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected()) << i;
    switch (i % 3) {
      case 0:  // closed at once
        break;
      case 1:  // a whole request, answered
        client.send("GET /file?path=/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(client.read_to_end().substr(0, 9), "HTTP/1.1 ") << i;
        break;
      case 2:  // half a request line, then gone
        client.send("GET / HT");
        break;
    }
  }
  EXPECT_GE(most_.load(), 1u);
  EXPECT_TRUE(running_settles_at(0)) << running_.load() << " still running";
}

TEST_F(AcceptLoop, ARequestLineInTwoSegmentsIsRoutedOneOf3000BytesIsNot) {
  {
    RawClient client(port_);
    client.send("GET /file?pa");
    std::this_thread::sleep_for(5ms);
    client.send("th=/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.read_to_end().substr(0, 9), "HTTP/1.1 ");
  }
  {
    RawClient client(port_);
    auto start = std::chrono::steady_clock::now();
    client.send("GET /file?path=" + std::string(2985, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_TRUE(client.closed());
    // Given up once 2048 bytes held no line, not after the three seconds of looks.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_TRUE(running_settles_at(0));
}

TEST_F(AcceptLoop, DroppingTheLoopClosesAConnectedWebSocketClient) {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
  ws.handshake("127.0.0.1", "/");
  ws.write(asio::buffer(std::string(R"({"v":1,"token":")") + kToken + "\"}"));
  beast::flat_buffer buffer;
  ws.read(buffer);  // welcome
  buffer.clear();
  ws.read(buffer);  // live_state
  buffer.clear();
  ASSERT_TRUE(running_settles_at(1));

  drop_loop();
  std::optional<boost::system::error_code> ended;
  ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { ended = ec; });
  io.run_for(5s);
  ASSERT_TRUE(ended.has_value()) << "the link is still open; loop ended " << loop_ended_.load()
                                 << ", running " << running_.load();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(running_settles_at(0));
  eventually([this] { return loop_ended_.load(); }, 3s);
  EXPECT_TRUE(loop_ended_.load());
}

// Downloads that wait for a slow reader and a crowd of small ones keep the
// accepting thread busy; a WebSocket client and one more download are still served,
// and every download comes whole.
TEST_F(AcceptLoop, FileAndWebSocketConnectionsAreServedWhileTheAcceptingThreadIsBusy) {
  const FileHome home;
  const std::string small = letters(4096);
  const std::string big(24 << 20, 'b');
  nolm::testing::write_file(home / "attachments" / "small.bin", small);
  nolm::testing::write_file(home / "attachments" / "big.bin", big);
  auto request = [&](const char* name) {
    return "GET /file?path=" + (home / "attachments" / name).string() + "&token=" + kToken +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  auto body_of = [](const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200 OK\r\n") || end == std::string::npos)
      return "(" + reply.substr(0, 40) + ")";
    return reply.substr(end + 4);
  };

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(request("big.bin"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, wrong{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 8; ++i) {
    crowd.emplace_back([&] {
      while (!stop) {
        RawClient client(port_);
        client.send(request("small.bin"));
        ++(body_of(client.read_to_end()) == small ? whole : wrong);
      }
    });
  }
  eventually([&] { return whole >= 200; }, 10s);
  EXPECT_GE(whole.load(), 200);

  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  bool signed_in = false;
  auto sign_in = [&]() -> asio::awaitable<void> {
    co_await ws.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    std::string hello = std::string(R"({"v":1,"token":")") + kToken + "\"}";
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // welcome
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);  // live_state
    signed_in = true;
  };
  asio::co_spawn(io, sign_in(), asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(signed_in);

  RawClient one(port_);
  one.send(request("small.bin"));
  std::string body = body_of(one.read_to_end());
  EXPECT_TRUE(body == small) << body.size() << " bytes: " << body.substr(0, 40);

  stop = true;
  for (auto& thread : crowd) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& client : slow) {
    body = body_of(client->read_to_end(20s));
    EXPECT_TRUE(body == big) << body.size() << " bytes: " << body.substr(0, 40);
  }
}

// A file asked for with the whole head in the first segment is answered by
// the accepting thread at once; whatever it does not take at a glance (a
// refusal, a range past the end, a body, a missing file) gets the answer
// the route gives, and every answer ends with the connection.
TEST_F(AcceptLoop, FileRequestsAnsweredAtOnceGetTheRoutesAnswers) {
  const FileHome home;
  const std::string small = letters(4096);
  std::string large(200 << 10, 'y');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('0' + i % 10);
  nolm::testing::write_file(home / "attachments" / "small.txt", small);
  nolm::testing::write_file(home / "attachments" / "large.bin", large);
  nolm::testing::write_file(home / "outside.txt", "not served");
  ASSERT_TRUE(runtime::block_on(store::resolve_data_dir()));
  auto path_of = [&](const char* name) { return (home / "attachments" / name).string(); };

  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the reply's first line
    std::string header;  // a line the head must hold, if any
    std::string body;
  };
  const std::string with_token = "&token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"whole", "GET /file?path=" + path_of("small.txt") + with_token + "\r\n", "HTTP/1.1 200 OK",
       "Content-Length: 4096", small},
      {"a range",
       "GET /file?path=" + path_of("small.txt") + with_token + "Range: bytes=10-19\r\n\r\n",
       "HTTP/1.1 206 Partial Content", "Content-Range: bytes 10-19/4096", small.substr(10, 10)},
      {"the last bytes",
       "GET /file?path=" + path_of("small.txt") + with_token + "Range: bytes=-5\r\n\r\n",
       "HTTP/1.1 206 Partial Content", "Content-Range: bytes 4091-4095/4096", small.substr(4091)},
      {"a range past the end",
       "GET /file?path=" + path_of("small.txt") + with_token + "Range: bytes=5000-\r\n\r\n",
       "HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */4096", ""},
      {"the token in a header",
       "GET /file?path=" + path_of("small.txt") + " HTTP/1.1\r\nAuthorization: Bearer " + kToken +
           "\r\n\r\n",
       "HTTP/1.1 200 OK", "Content-Security-Policy: sandbox", small},
      {"a wrong token",
       "GET /file?path=" + path_of("small.txt") + "&token=" + std::string(64, 'f') +
           " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", "", ""},
      {"a missing file", "GET /file?path=" + path_of("gone.txt") + with_token + "\r\n",
       "HTTP/1.1 404 Not Found", "", ""},
      {"a file outside the served folders",
       "GET /file?path=" + (home / "outside.txt").string() + with_token + "\r\n",
       "HTTP/1.1 404 Not Found", "", ""},
      {"a climb out of them", "GET /file?path=" + path_of("../outside.txt") + with_token + "\r\n",
       "HTTP/1.1 404 Not Found", "", ""},
      {"a body after the head",
       "GET /file?path=" + path_of("small.txt") + with_token + "Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK", "Content-Length: 4096", small},
      {"more than the socket takes at once",
       "GET /file?path=" + path_of("large.bin") + with_token + "\r\n", "HTTP/1.1 200 OK",
       "Content-Length: 204800", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    std::string reply = client.read_to_end();
    EXPECT_TRUE(client.closed());
    auto end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply.substr(0, 80);
    std::string head = reply.substr(0, end + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status);
    if (!c.header.empty()) {
      EXPECT_NE(head.find("\r\n" + c.header + "\r\n"), std::string::npos) << head;
    }
    std::string body = reply.substr(end + 4);
    EXPECT_TRUE(body == c.body) << body.size() << " bytes: " << body.substr(0, 40);
  }
  EXPECT_TRUE(running_settles_at(0));
}

// The served folders are looked up for every request: one moved away and
// made again serves what it holds now.
TEST_F(AcceptLoop, AServedFolderMadeAgainServesWhatItHoldsNow) {
  const FileHome home;
  nolm::testing::write_file(home / "attachments" / "note.txt", "before");
  ASSERT_TRUE(runtime::block_on(store::resolve_data_dir()));
  const std::string request = "GET /file?path=" + (home / "attachments" / "note.txt").string() +
                              "&token=" + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto body_of = [&] {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    std::string reply = client.read_to_end();
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "no head: " + reply : reply.substr(end + 4);
  };
  EXPECT_EQ(body_of(), "before");
  std::filesystem::rename(home / "attachments", home / "attachments-old");
  std::filesystem::create_directories(home / "attachments");
  nolm::testing::write_file(home / "attachments" / "note.txt", "after");
  EXPECT_EQ(body_of(), "after");
  EXPECT_TRUE(running_settles_at(0));
}

// A "/file" request that came whole with its connection is still served by
// a connection task of its own.
TEST_F(AcceptLoop, AFileRequestAnsweredAtOnceRunsAsATask) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.send("GET /file?path=/x&token=" + std::string(64, 'f') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_to_end().substr(0, 25), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(running_settles_at(0));
  EXPECT_GE(most_.load(), 1u);
}

// Two tasks that end at once on two threads: the count each end makes is
// heard in the order made, so the last one heard is the true one (0), even
// when hearing the first end's count takes a while.
TEST(ConnectionTasks, TheLastCountHeardIsTheCountLeft) {
  runtime::Runtime runtime{runtime::Runtime::Options{.threads = 2}};
  std::mutex lock;
  std::vector<std::size_t> heard;  // guarded by lock
  std::atomic<bool> both_started{false};
  std::atomic<bool> held_once{false};
  auto tasks = std::make_unique<ConnectionTasks>([&](std::size_t n) {
    if (n == 2) both_started = true;
    // The first end's count is slow to hear: the other end comes meanwhile.
    if (n == 1 && both_started && !held_once.exchange(true)) std::this_thread::sleep_for(200ms);
    std::lock_guard guard(lock);
    heard.push_back(n);
  });
  const auto at = std::chrono::steady_clock::now() + 100ms;
  auto wait_until = [](std::chrono::steady_clock::time_point when) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  };
  for (int i = 0; i < 2; ++i) tasks->start(asio::make_strand(runtime.executor()), wait_until(at));
  auto all_heard = [&] {
    std::lock_guard guard(lock);
    return heard.size() == 4;
  };
  eventually(all_heard, 30s);
  std::lock_guard guard(lock);
  EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 1, 0}));
  EXPECT_EQ(tasks->size(), 0u);
}

// The listening socket moves to its own thread; where no copy of it can be
// made there (no descriptor left), the caller hears why and the socket it
// had still listens and is served.
TEST(AcceptThread, AListenerThatCannotMoveIsReportedAndStillServed) {
  struct Case {
    const char* name;
    bool out_of_descriptors;
    std::string error;
  };
  // The first move also makes the accept thread, which needs descriptors.
  const Case cases[] = {
      {"moved", false, ""},
      {"out of descriptors", true, "Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime runtime{runtime::Runtime::Options{.threads = 2}};
    tcp::acceptor acceptor = loopback_listener(runtime);
    const std::uint16_t port = acceptor.local_endpoint().port();

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (c.out_of_descriptors) {
      // The lowest free descriptor as the limit: no new one can be had.
      int lowest = ::dup(0);
      ::close(lowest);
      rlimit none = before;
      none.rlim_cur = static_cast<rlim_t>(lowest);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    auto moved = move_to_accept_thread(acceptor);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    EXPECT_EQ(moved ? "" : moved.error(), c.error);
    EXPECT_EQ(acceptor.is_open(), !moved);
    tcp::acceptor& serving = moved ? *moved : acceptor;
    EXPECT_EQ(serving.local_endpoint().port(), port);

    asio::cancellation_signal drop;
    std::atomic<bool> ended{false};
    // Where the loop runs: the accept thread once moved, which outlives this
    // case's runtime.
    const asio::any_io_executor where = serving.get_executor();
    auto strand = asio::make_strand(runtime.executor());
    asio::co_spawn(
        strand,
        serve_select_loop(std::move(serving), runtime.executor(),
                          std::make_shared<const std::string>(kToken), "/nonexistent"),
        asio::bind_cancellation_slot(drop.slot(), [&ended](std::exception_ptr) { ended = true; }));
    for (const char* request :
         {"GET /file?path=/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
          "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"}) {
      RawClient client(port);
      ASSERT_TRUE(client.connected());
      client.send(request);
      EXPECT_EQ(client.read_to_end().substr(0, 9), "HTTP/1.1 ") << request;
    }
    asio::post(strand, [&drop] { drop.emit(asio::cancellation_type::terminal); });
    eventually([&] { return ended.load(); }, 3s);
    EXPECT_TRUE(ended.load());
    // The loop's end is heard before its thread has let go of the loop's
    // frame, which holds executors of this runtime: a turn of that thread
    // after it comes first, else the runtime could go while they are in use.
    std::promise<void> let_go;
    asio::post(where, [&let_go] { let_go.set_value(); });
    EXPECT_EQ(let_go.get_future().wait_for(30s), std::future_status::ready);
    runtime.stop();
  }
}

// How many epoll sets of this process hold the socket of inode `ino`, as
// /proc/self/fdinfo lists their targets.
int epoll_sets_holding(ino_t ino) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " ino:%lx ", static_cast<unsigned long>(ino));
  int sets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]")
      continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.starts_with("tfd:") && (line + " ").find(wanted) != std::string::npos) {
        ++sets;
        break;
      }
    }
  }
  return sets;
}

// The moved listener is watched by the accept thread alone: left in the old
// loop's set as well, each connection woke that loop's threads for nothing.
TEST(AcceptThread, AMovedListenerIsWatchedOnlyWhereItMoved) {
  runtime::Runtime runtime{runtime::Runtime::Options{.threads = 2}};
  tcp::acceptor acceptor = loopback_listener(runtime);
  struct stat st {};
  ASSERT_EQ(::fstat(acceptor.native_handle(), &st), 0);
  EXPECT_EQ(epoll_sets_holding(st.st_ino), 1) << "the runtime's";

  auto moved = move_to_accept_thread(acceptor);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(acceptor.is_open());
  EXPECT_EQ(epoll_sets_holding(st.st_ino), 1) << "the accept thread's only";
  boost::system::error_code ec;
  moved->close(ec);
  EXPECT_EQ(epoll_sets_holding(st.st_ino), 0);
  runtime.stop();
}

}  // namespace
}  // namespace nolm::server
