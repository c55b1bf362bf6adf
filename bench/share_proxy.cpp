// bench-deps: nolm_local_servers nolm_tunnel nolm_relay nolm_http nolm_store nolm_runtime
// Requests per second (small answers on one kept connection) and MB/s (one
// 256 MiB download) through a share's proxy on its loopback port, beside the
// same requests straight to the development server, in one run; and the
// whole path through the fake relay (tests/peers/fake_relay: TLS, the relay
// link's streams, the tunnel's visitor rule, then the proxy) with curl as
// the visitor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "local_servers/share_proxy.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "tunnel/tunnels.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kBig = 256ull << 20;
constexpr int kRequests = 5000;
constexpr int kRelayRequests = 500;
constexpr std::string_view kSmall = "{\"ok\":true}";

// The development server: "/big" answers kBig bytes, anything else kSmall,
// keep-alive.
asio::awaitable<void> answer_one(tcp::socket socket) {
  asio::streambuf in;
  std::vector<char> block(1 << 20, 'd');
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(socket, in, "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    in.consume(n);
    bool big = head.find("GET /big ") == 0;
    uint64_t size = big ? kBig : kSmall.size();
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!big) out += kSmall;
    auto [wec, w] =
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    for (uint64_t sent = 0; big && sent < kBig; sent += block.size()) {
      auto [bec, b] = co_await asio::async_write(socket, asio::buffer(block),
                                                 asio::as_tuple(asio::use_awaitable));
      if (bec) co_return;
    }
  }
}

struct DevServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  DevServer() {
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~DevServer() {
    io.stop();
    thread.join();
  }
  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, answer_one(std::move(socket)), asio::detached);
    }
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Blocking HTTP/1.1 on one kept connection: the answer's body size.
uint64_t exchange(tcp::socket& socket, asio::streambuf& in, const std::string& path) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  size_t n = asio::read_until(socket, in, "\r\n\r\n");
  std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
  in.consume(n);
  std::smatch m;
  uint64_t length = 0;
  if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) length = std::stoull(m[1]);
  uint64_t left = length;
  left -= std::min<uint64_t>(left, in.size());
  in.consume(std::min<uint64_t>(length, in.size()));
  std::vector<char> sink(1 << 20);
  while (left > 0) {
    size_t got = socket.read_some(asio::buffer(sink.data(), std::min<uint64_t>(left, sink.size())));
    left -= got;
  }
  return length;
}

DevServer* g_dev = nullptr;
std::unique_ptr<nolm::local_servers::ShareProxy> g_proxy;
double g_rps[2] = {0, 0};
double g_mbs[2] = {0, 0};
double g_relay_rps = 0, g_relay_mbs = 0;

uint16_t target_port(int through_proxy) {
  if (!through_proxy) return g_dev->port();
  const auto& address = g_proxy->local_address();
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

void BM_Requests(benchmark::State& state) {
  const int proxied = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), target_port(proxied)});
    socket.set_option(tcp::no_delay(true));
    asio::streambuf in;
    auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) exchange(socket, in, "/small");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_rps[proxied] = kRequests / seconds;
  }
  state.counters["req_per_s"] = g_rps[proxied];
}

void BM_Download(benchmark::State& state) {
  const int proxied = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), target_port(proxied)});
    asio::streambuf in;
    auto start = Clock::now();
    uint64_t got = exchange(socket, in, "/big");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_mbs[proxied] = static_cast<double>(got) / 1e6 / seconds;
  }
  state.counters["MB_per_s"] = g_mbs[proxied];
}

BENCHMARK(BM_Requests)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The whole path: the fake relay in a process group of its own, a route of
// the "share" tunnel to the proxy, curl as the visitor.
void relay_path(const fs::path& scratch) {
  fs::create_directories(scratch / "fake");
  std::string script = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_relay/fake_relay.py";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string relay_dir = (scratch / "fake").string();
  std::string out = (scratch / "fake" / "relay.out").string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), relay_dir.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
  ::close(fds[0]);
  struct End {
    pid_t pid;
    int in;
    ~End() {
      ::close(in);
      if (pid > 0) {
        ::killpg(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } end{pid, fds[1]};
  auto deadline = Clock::now() + 60s;
  while (!fs::exists(scratch / "fake" / "ports.json") && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::ifstream ports_file(scratch / "fake" / "ports.json");
  std::string ports((std::istreambuf_iterator<char>(ports_file)), {});
  std::smatch m;
  if (!std::regex_search(ports, m, std::regex(R"("bridge": (\d+), "public": (\d+))"))) return;
  const std::string bridge = m[1], public_port = m[2];
  const std::string ca = (scratch / "fake" / "ca.pem").string();
  nolm::http::set_extra_ca_file(ca);
  ::setenv("NOLM_HOME", (scratch / "home").c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  nolm::tunnel::TunnelSettings settings;
  settings.service = "wss://localhost:" + bridge;
  nolm::tunnel::configure_tunnels(settings);
  auto& runtime = nolm::runtime::Runtime::global();
  auto link = runtime.block_on(
      nolm::tunnel::open_tunnel_route("share", "bench:1", g_proxy->local_address()));
  if (!link) {
    std::fprintf(stderr, "share_proxy: no route through the fake relay: %s\n",
                 link.error().c_str());
    return;
  }
  std::string name = link->substr(8, link->rfind(':') - 8);
  std::string curl =
      "/usr/bin/curl -s --resolve " + name + ":" + public_port + ":127.0.0.1 --cacert " + ca + " ";
  std::string urls;
  for (int i = 0; i < kRelayRequests; ++i) urls += *link + "/small ";
  auto start = Clock::now();
  run_text(curl + "-o /dev/null " + urls);
  g_relay_rps = kRelayRequests / std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  std::string size = run_text(curl + "-o /dev/null -w '%{size_download}' " + *link + "/big");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  g_relay_mbs = std::strtod(size.c_str(), nullptr) / 1e6 / seconds;
  runtime.block_on(nolm::tunnel::close_tunnel_route("share", "bench:1", std::nullopt));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  DevServer dev;
  g_dev = &dev;
  auto proxy = nolm::local_servers::serve_shared_port(
      std::make_shared<nolm::local_servers::LinkCell>(), dev.port(), {});
  if (!proxy) {
    std::fprintf(stderr, "share_proxy: %s\n", proxy.error().c_str());
    return 1;
  }
  g_proxy = std::move(*proxy);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::path scratch = fs::temp_directory_path() / ("nolm-bench-share-" + std::to_string(::getpid()));
  // The tunnel's log lines stay out of the table.
  int saved = ::dup(STDERR_FILENO);
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(quiet, STDERR_FILENO);
  ::close(quiet);
  relay_path(scratch);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::printf(
      "%d small requests on one connection: through the proxy %.0f/s, straight %.0f/s (%.2fx)\n",
      kRequests, g_rps[1], g_rps[0], g_rps[0] > 0 ? g_rps[1] / g_rps[0] : 0.0);
  std::printf("256 MiB download: through the proxy %.0f MB/s, straight %.0f MB/s (%.2fx)\n",
              g_mbs[1], g_mbs[0], g_mbs[0] > 0 ? g_mbs[1] / g_mbs[0] : 0.0);
  std::printf(
      "the whole path through the fake relay (curl, TLS, relay streams, proxy): %d requests "
      "%.0f/s, 256 MiB %.0f MB/s\n",
      kRelayRequests, g_relay_rps, g_relay_mbs);
  g_proxy.reset();
  return 0;
}
