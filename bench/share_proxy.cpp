// bench-deps: nolm_local_servers nolm_tunnel_client nolm_relay nolm_http nolm_store nolm_runtime
// Requests per second of small answers (one at a time on one kept
// connection, and as a browser loads a page: six kept connections at once,
// with the process's CPU per request) and MB/s of one 256 MiB download,
// through a share's proxy on its loopback port beside the same requests
// straight to the development server, each round measuring both; and the
// whole path through the fake relay (tests/peers/fake_relay: TLS, the relay
// link's streams, the tunnel's visitor rule, then the proxy) with curl as
// the visitor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "local_servers/share_proxy.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/source_paths.h"
#include "tunnel_client/tunnels.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kBig = 256ull << 20;
constexpr int kRequests = 5000;
constexpr int kConnections = 6;  // a browser's connections to one host
constexpr int kBrowserRequests = 2000;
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

// The Content-Length of a head, 0 when it has none.
uint64_t content_length(std::string_view head) {
  constexpr std::string_view kName = "Content-Length: ";
  const size_t at = head.find(kName);
  return at == std::string_view::npos ? 0
                                      : std::strtoull(head.data() + at + kName.size(), nullptr, 10);
}

// Blocking HTTP/1.1 on one kept connection: the answer's body size. The
// sink is the caller's, so a small answer costs the client no more than a
// browser's would.
uint64_t exchange(tcp::socket& socket, asio::streambuf& in, std::vector<char>& sink,
                  const std::string& request) {
  asio::write(socket, asio::buffer(request));
  size_t n = asio::read_until(socket, in, "\r\n\r\n");
  std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
  in.consume(n);
  const uint64_t length = content_length(head);
  uint64_t left = length;
  left -= std::min<uint64_t>(left, in.size());
  in.consume(std::min<uint64_t>(length, in.size()));
  while (left > 0) {
    size_t got = socket.read_some(asio::buffer(sink.data(), std::min<uint64_t>(left, sink.size())));
    left -= got;
  }
  return length;
}

// What a browser does with a page's many small files: kConnections kept
// connections from one network thread, each with one request in flight at a
// time (no pipelining), all of them at once.
asio::awaitable<void> browser_connection(uint16_t port, int requests) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  const std::string request = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  asio::streambuf in;
  for (int i = 0; i < requests; ++i) {
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    size_t n = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::use_awaitable);
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    in.consume(n);
    const uint64_t length = content_length(head);
    if (in.size() < length)
      co_await asio::async_read(socket, in, asio::transfer_exactly(length - in.size()),
                                asio::use_awaitable);
    in.consume(length);
  }
}

DevServer* g_dev = nullptr;
std::unique_ptr<nolm::local_servers::ShareProxy> g_proxy;

uint16_t target_port(int through_proxy) {
  if (!through_proxy) return g_dev->port();
  const auto& address = g_proxy->local_address();
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// One figure per round, straight [0] and through the proxy [1]; each round
// measures both back to back, so a change in the machine's load meets both.
struct Rounds {
  std::vector<double> figures[2];
  std::vector<double> ratios;
};
Rounds g_one, g_browser, g_download;
double g_load[3] = {0, 0, 0};
double g_relay_rps = 0, g_relay_mbs = 0;

void record(Rounds& rounds, benchmark::State& state, double straight, double proxied) {
  rounds.figures[0].push_back(straight);
  rounds.figures[1].push_back(proxied);
  rounds.ratios.push_back(straight > 0 ? proxied / straight : 0);
  state.counters["straight"] = straight;
  state.counters["proxied"] = proxied;
}

// Requests per second, one at a time on one kept connection.
double one_connection(int proxied) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), target_port(proxied)});
  socket.set_option(tcp::no_delay(true));
  asio::streambuf in;
  std::vector<char> sink(1 << 16);
  const std::string request = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) exchange(socket, in, sink, request);
  return kRequests / std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's CPU time so far: the client's, the dev server's and,
// through the proxy, the proxy's, in microseconds.
double cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}
// CPU microseconds per request of the last browser_like run, straight [0]
// and through the proxy [1], one per round.
std::vector<double> g_cpu[2];

double browser_like(int proxied) {
  asio::io_context io(1);
  for (int c = 0; c < kConnections; ++c)
    asio::co_spawn(io, browser_connection(target_port(proxied), kBrowserRequests),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  auto start = Clock::now();
  const double cpu_start = cpu_us();
  io.run();
  g_cpu[proxied].push_back((cpu_us() - cpu_start) / (kConnections * kBrowserRequests));
  return kConnections * kBrowserRequests /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of one kBig download.
double download(int proxied) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), target_port(proxied)});
  asio::streambuf in;
  std::vector<char> sink(1 << 20);
  auto start = Clock::now();
  uint64_t got = exchange(socket, in, sink, "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n");
  return static_cast<double>(got) / 1e6 /
         std::chrono::duration<double>(Clock::now() - start).count();
}

template <double (*Measure)(int), Rounds* Into>
void BM_Shape(benchmark::State& state) {
  for (auto _ : state) {
    const double straight = Measure(0);
    auto start = Clock::now();
    const double proxied = Measure(1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    record(*Into, state, straight, proxied);
  }
}

BENCHMARK_TEMPLATE(BM_Shape, one_connection, &g_one)
    ->Name("small_one_connection")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Shape, browser_like, &g_browser)
    ->Name("small_six_connections")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Shape, download, &g_download)
    ->Name("download_256MiB")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void print_rounds(const char* what, const char* unit, const Rounds& r) {
  auto three = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[96];
    if (v.empty()) return std::string("-");
    std::snprintf(text, sizeof text, "%.0f/%.0f/%.0f", v.front(), v[v.size() / 2], v.back());
    return std::string(text);
  };
  std::vector<double> ratios = r.ratios;
  std::sort(ratios.begin(), ratios.end());
  if (ratios.empty()) return;
  std::printf(
      "%s (%s, min/median/max of %zu rounds): through the proxy %s, straight %s; "
      "ratio %.2f/%.2f/%.2fx\n",
      what, unit, ratios.size(), three(r.figures[1]).c_str(), three(r.figures[0]).c_str(),
      ratios.front(), ratios[ratios.size() / 2], ratios.back());
}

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
  nolm::testing::eventually([&] { return fs::exists(scratch / "fake" / "ports.json"); }, 60s);
  std::ifstream ports_file(scratch / "fake" / "ports.json");
  std::string ports((std::istreambuf_iterator<char>(ports_file)), {});
  std::smatch m;
  if (!std::regex_search(ports, m, std::regex(R"("bridge": (\d+), "public": (\d+))"))) return;
  const std::string bridge = m[1], public_port = m[2];
  const std::string ca = (scratch / "fake" / "ca.pem").string();
  nolm::http::set_extra_ca_file(ca);
  ::setenv("NOLM_HOME", (scratch / "home").c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  nolm::tunnel_client::TunnelSettings settings;
  settings.service = "wss://localhost:" + bridge;
  nolm::tunnel_client::configure_tunnels(settings);
  auto& runtime = nolm::runtime::Runtime::global();
  auto link = runtime.block_on(
      nolm::tunnel_client::open_tunnel_route("share", "bench:1", g_proxy->local_address()));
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
  runtime.block_on(nolm::tunnel_client::close_tunnel_route("share", "bench:1", std::nullopt));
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
  ::getloadavg(g_load, 3);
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
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average before the rounds: %.2f %.2f %.2f\n", g_load[0], g_load[1], g_load[2]);
  print_rounds("small requests, one at a time on one connection", "req/s", g_one);
  print_rounds("small requests, six kept connections at once", "req/s", g_browser);
  if (!g_cpu[0].empty()) {
    std::sort(g_cpu[0].begin(), g_cpu[0].end());
    std::sort(g_cpu[1].begin(), g_cpu[1].end());
    std::printf(
        "  CPU of the whole process per request (us, min/median/max): through the proxy "
        "%.1f/%.1f/%.1f, straight %.1f/%.1f/%.1f\n",
        g_cpu[1].front(), g_cpu[1][g_cpu[1].size() / 2], g_cpu[1].back(), g_cpu[0].front(),
        g_cpu[0][g_cpu[0].size() / 2], g_cpu[0].back());
  }
  print_rounds("256 MiB download", "MB/s", g_download);
  std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf(
      "the whole path through the fake relay (curl, TLS, relay streams, proxy): %d requests "
      "%.0f/s, 256 MiB %.0f MB/s\n",
      kRelayRequests, g_relay_rps, g_relay_mbs);
  g_proxy.reset();
  return 0;
}
