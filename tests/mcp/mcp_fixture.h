#pragma once
// An MCP endpoint served on loopback by the test itself: its own
// authorisation state over a scratch "mcp.json", clocks the test moves, the
// tools it injects; and a raw HTTP/1.1 client that keeps its connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "mcp/auth/auth.h"
#include "mcp_server/endpoint.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace nolm::mcp::testing {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Both clocks start at fixed instants and move only when the test says.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // How often the monotonic clock was read: a waiting task's progress.
  std::shared_ptr<std::atomic<int>> mono_reads = std::make_shared<std::atomic<int>>(0);
  void advance(std::chrono::nanoseconds by) { *offset_ns += by.count(); }
  auth::Clock clock() const {
    auto offset = offset_ns;
    auto reads = mono_reads;
    return auth::Clock{
        [offset, reads] {
          ++*reads;
          return std::chrono::steady_clock::time_point(std::chrono::hours(1000) +
                                                       std::chrono::nanoseconds(offset->load()));
        },
        [offset] {
          // 2026-03-01T09:30:00Z
          return std::chrono::system_clock::time_point(std::chrono::seconds(1772357400) +
                                                       std::chrono::nanoseconds(offset->load()));
        }};
  }
};

// Tools of the test: "echo" (read-only) answers its arguments, "change"
// (not read-only) counts its runs, "fail" fails; "late" (read-only, answers
// "late") is listed only once `late` is set.
struct TestTools {
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> late = std::make_shared<std::atomic<bool>>(false);
  ToolBox box() const {
    ToolBox tools;
    tools.definitions = [late = late] {
      auto entry = [](bool read_only, const char* name) {
        return tools::CatalogueEntry{
            read_only,
            Json{{"name", name}, {"description", name}, {"inputSchema", {{"type", "object"}}}}};
      };
      std::vector<tools::CatalogueEntry> out{entry(true, "echo"), entry(false, "change"),
                                             entry(true, "fail")};
      if (*late) out.push_back(entry(true, "late"));
      return out;
    };
    auto counter = changes;
    tools.call = [counter](std::string name, Json args) -> asio::awaitable<Result<Json>> {
      if (name == "echo") co_return args;
      if (name == "late") co_return Json("late");
      if (name == "change") {
        ++*counter;
        co_return Json("changed");
      }
      co_return std::unexpected(std::string("it failed"));
    };
    return tools;
  }
};

class LoopbackMcp {
 public:
  explicit LoopbackMcp(auth::Limits limits = {}, ConnectionLimits connection = {},
                       std::optional<ToolBox> tools = std::nullopt)
      : auth_(std::make_unique<auth::Auth>(dir_ / "mcp.json", clock_.clock(), limits)),
        server_(std::make_unique<McpServer>(
            McpServer{*auth_, tools ? *tools : tools_.box(), sink_, connection})) {
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
        runtime_.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    runtime_.spawn(accept_loop(acceptor_.get(), server_.get(), served_));
  }
  ~LoopbackMcp() {
    boost::system::error_code ec;
    acceptor_->close(ec);
    runtime_.stop();
  }

  std::uint16_t port() const { return port_; }
  // Before the first request: the "tunnel-url" file the endpoint reads.
  void use_tunnel_file(const std::filesystem::path& file) { server_->tunnel_url = file; }
  auth::Auth& auth() { return *auth_; }
  FakeClock& clock() { return clock_; }
  events::EventSink& sink() { return sink_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  TestTools& tools() { return tools_; }
  // The failures the served connections ended with.
  std::vector<std::string> failures() const {
    std::lock_guard lock(served_->mutex);
    return served_->failures;
  }
  int connections_ended() const { return served_->ended.load(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

 private:
  struct Served {
    mutable std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> ended{0};
  };
  static asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, const McpServer* server,
                                         std::shared_ptr<Served> served) {
    beast::tcp_stream stream(std::move(socket));
    auto result = co_await serve_mcp_connection(stream, *server);
    if (!result) {
      std::lock_guard lock(served->mutex);
      served->failures.push_back(result.error());
    }
    ++served->ended;
  }
  static asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor* acceptor,
                                           const McpServer* server,
                                           std::shared_ptr<Served> served) {
    for (;;) {
      boost::system::error_code ec;
      // Each connection on a strand of its own, as the server serves them: the
      // stream's timer and its reads must not run on two threads at once.
      auto strand = asio::make_strand(acceptor->get_executor());
      auto socket =
          co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      // A client that gave up before its accept ends only itself.
      if (ec == asio::error::connection_aborted) continue;
      if (ec) co_return;
      asio::co_spawn(strand, serve_one(std::move(socket), server, served), asio::detached);
    }
  }

  nolm::testing::TempDir dir_;
  FakeClock clock_;
  TestTools tools_;
  events::EventSink sink_;
  runtime::Runtime runtime_{runtime::Runtime::Options{2}};
  std::unique_ptr<auth::Auth> auth_;
  std::unique_ptr<McpServer> server_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  Json json() const { return Json::parse(body); }
};

// One kept-alive connection, read and written with plain blocking calls
// (each read bounded by a receive timeout).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int done = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (done != 0 && errno == EINTR) {
      // The connection goes on by itself: wait until it is made.
      pollfd ready{fd_, POLLOUT, 0};
      while (::poll(&ready, 1, 30000) < 0 && errno == EINTR) {
      }
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      done = error == 0 ? 0 : -1;
    }
    connected_ = done == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A whole request: method, target, extra header lines, body.
  void request(std::string_view method, std::string_view target, std::string_view body = "",
               std::string_view headers = "Host: 127.0.0.1:7317\r\n") {
    std::string text =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers);
    if (!body.empty() || method == "POST")
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    send(text);
  }
  // The next answer, or none when the connection closed first.
  std::optional<Reply> read_reply() {
    std::size_t end;
    while ((end = held_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply;
    std::string head = held_.substr(0, end);
    held_.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(at, next - at);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[name] = value;
      at = next + 2;
    }
    std::size_t length =
        reply.has("content-length") ? std::stoul(reply.header("content-length")) : 0;
    while (held_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = held_.substr(0, length);
    held_.erase(0, length);
    return reply;
  }
  // True when the server closed the connection (nothing more arrives).
  bool closed_by_server() {
    if (!held_.empty()) return false;
    return !fill();
  }

 private:
  bool fill() {
    char buffer[65536];
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    held_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string held_;
};

// One request on a connection of its own.
inline std::optional<Reply> exchange(std::uint16_t port, std::string_view method,
                                     std::string_view target, std::string_view body = "",
                                     std::string_view headers = "Host: 127.0.0.1:7317\r\n") {
  RawClient client(port);
  client.request(method, target, body, headers);
  return client.read_reply();
}

}  // namespace nolm::mcp::testing
