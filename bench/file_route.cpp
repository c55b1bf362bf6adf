// bench-deps: nolm_server
// Serving a 1 GiB file over "/file" to curl on loopback, beside nginx (from
// Debian) serving the same file in the same run; then a 4 KiB file to 32
// clients and to one, beside nginx again; then 200 clients at
// once, with the blocking pool's threads counted before, at the peak and
// each second after until they are back to their idle count.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "headless_server/headless.h"
#include "loopback.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "support/eventually.h"

// Two servers run side by side on loopback, the nolm server inside this process and nginx as a
// child, and both hand out the same files from one scratch folder. main writes the files, starts
// both servers and records their URLs, ports and request paths in g_setup, which nothing changes
// once the benchmarks begin. The benchmarks then time whole curl downloads and leave their rates
// in two globals for main to print. After that small_requests drives the small file through
// threads of raw-socket clients. Because the nolm server shares this process, its blocking pool
// can be counted directly.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::size_t kSmallSize = 4096;

// An empty URL or a zero port means that server is not running, and the later stages test these
// fields to skip their part. The file and small paths must be set before the servers start, since
// both start functions build URLs from them.
struct Setup {
  fs::path root;
  fs::path file;
  fs::path small;
  std::string nolm_url;
  std::string nginx_url;
  std::uint16_t nolm_port = 0;
  std::uint16_t nginx_port = 0;
  std::string nolm_small;  // request path of the small file
  std::string nginx_small;
  pid_t nginx = -1;
};
Setup g_setup;
// Both rates are in MB/s, and they stay 0 when a benchmark is skipped or a download fails, so main
// can tell that there is no ratio to print.
double g_nolm_rate = 0;
double g_nginx_rate = 0;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts a program found through PATH with its standard output in `out`, and returns its pid, or
// -1 if it could not be started. The argument vector is taken by value because argv holds pointers
// into its strings, which must live until posix_spawnp returns. The caller has to wait for the
// child.
pid_t spawn(std::vector<std::string> args, const fs::path& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

using nolm::bench::accepts;
using nolm::bench::free_port;

// The 4 MiB block divides 1 GiB exactly, so 256 writes give kFileSize bytes. A block size that did
// not divide it would overshoot, and download would then reject every answer for its length.
void write_big_file(const fs::path& path) {
  std::vector<char> block(4 << 20);
  // The bytes repeat every 251 positions: index 1 gives 131, index 2 gives 262 % 251 = 11.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The headless server of this process, started as the program starts it.
bool start_nolm(const fs::path& home) {
  ::setenv("NOLM_HOME", home.c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  // The lambda captures nothing, so the coroutine can go on running after this closure is
  // destroyed when start_nolm returns.
  auto serve = []() -> boost::asio::awaitable<void> {
    auto ended = co_await nolm::server::run_headless();
    if (!ended)
      std::fprintf(stderr, "file_route: the server did not start: %s\n", ended.error().c_str());
  };
  nolm::runtime::Runtime::global().spawn(serve());
  // The server runs on the runtime's own tasks, so its port file appearing is the sign that it is
  // up. If the file never appears, g_setup keeps its empty URL and zero port.
  if (!nolm::testing::eventually([&] { return fs::exists(home / "serve-port"); })) return false;
  std::string port = slurp(home / "serve-port");
  // Only the first line is the port. With no newline find gives npos, and substr then keeps the
  // whole text.
  port = port.substr(0, port.find('\n'));
  std::string token = slurp(home / "serve-token");
  g_setup.nolm_url =
      "http://127.0.0.1:" + port + "/file?path=" + g_setup.file.string() + "&token=" + token;
  g_setup.nolm_port = static_cast<std::uint16_t>(std::stoi(port));
  g_setup.nolm_small = "/file?path=" + g_setup.small.string() + "&token=" + token;
  return true;
}

bool start_nginx(const fs::path& root, const fs::path& served) {
  fs::path prefix = root / "nginx";
  fs::create_directories(prefix);
  std::uint16_t port = free_port();
  // Started as root, nginx would otherwise run its worker as an unprivileged user, which could not
  // enter the scratch folder that mkdtemp creates with mode 0700.
  std::string user = ::geteuid() == 0 ? "user root;\n" : "";
  // The stream is a temporary, so the configuration is flushed and closed at the end of this
  // statement, before nginx reads it. "daemon off" keeps nginx as the direct child, so the pid
  // from spawn is the one main can signal and wait for. The temp paths stay under the prefix so
  // that a run without root needs no system folders. The 64 worker connections cover the 32-client
  // load; the crowd of 200 goes only to the nolm server.
  std::ofstream(prefix / "nginx.conf")
      << user << "daemon off;\nworker_processes 1;\npid " << (prefix / "nginx.pid").string()
      << ";\nerror_log " << (prefix / "error.log").string()
      << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
      << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << served.string() << "; }\n}\n";
  g_setup.nginx = spawn({"nginx", "-e", (prefix / "error.log").string(), "-p", prefix.string(),
                         "-c", (prefix / "nginx.conf").string()},
                        prefix / "out.log");
  // On a timeout the pid is already in g_setup, so main still stops the child, while nginx_url and
  // nginx_port stay unset.
  if (g_setup.nginx < 0 || !nolm::testing::eventually([&] { return accepts(port); })) return false;
  g_setup.nginx_url =
      "http://127.0.0.1:" + std::to_string(port) + "/" + g_setup.file.filename().string();
  g_setup.nginx_port = port;
  g_setup.nginx_small = "/" + g_setup.small.filename().string();
  return true;
}

// One download with curl to /dev/null: bytes per second, or none on failure.
std::optional<double> download(const std::string& url) {
  fs::path out = g_setup.root / "curl.out";
  pid_t pid =
      spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url}, out);
  if (pid < 0) return std::nullopt;
  // The clock runs from the return of spawn until curl has been reaped, so the value returned is
  // in seconds and includes most of curl's own start-up and exit.
  auto started = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // curl's -w text has to be exactly "200 1073741824", which rejects an error page as well as a
  // body cut short.
  if (slurp(out) != "200 " + std::to_string(kFileSize)) return std::nullopt;
  return seconds;
}

// Each iteration reports the time measured around curl, which is why the benchmarks are registered
// with UseManualTime. `rate` is written only after every iteration has succeeded; five downloads
// in 1 s in total would give about 5369 MB/s.
void run_downloads(benchmark::State& state, const std::string& url, double& rate) {
  if (url.empty()) {
    state.SkipWithError("not running");
    return;
  }
  download(url);  // warm: the file in the page cache, the server's code paths taken once
  double total = 0;
  for (auto _ : state) {
    auto seconds = download(url);
    if (!seconds) {
      state.SkipWithError("download failed");
      return;
    }
    state.SetIterationTime(*seconds);
    total += *seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kFileSize) * state.iterations());
  rate = static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / total / 1e6;
}

void BM_FileRoute(benchmark::State& state) { run_downloads(state, g_setup.nolm_url, g_nolm_rate); }
void BM_Nginx(benchmark::State& state) { run_downloads(state, g_setup.nginx_url, g_nginx_rate); }

BENCHMARK(BM_FileRoute)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nginx)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One client: a connection per request, as "/file" closes each one (nginx
// would keep it), and each answer checked to be the small file.
class Client {
 public:
  Client(std::uint16_t port, const std::string& path)
      : port_(port),
        request_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") {}
  ~Client() { drop(); }

  // Every path out of here leaves the socket closed and the buffer empty, so the next call starts
  // afresh even after a failure.
  bool get() {
    if (!connect_now()) return false;
    bool answered = exchange();
    drop();
    return answered;
  }

 private:
  bool connect_now() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket failed, fd_ is -1, connect fails on it too, and this one check covers both cases.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  // Reads until the blank line that ends the headers, takes the body length from them, then reads
  // until the whole body is there. For a header end at 120 the answer is complete at 120 + 4 +
  // 4096 = 4220 bytes.
  bool exchange() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size()))
      return false;
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return false;
    }
    // This view points into buffer_, which read_more may reallocate, so it must not be used once
    // the body is being read.
    std::string_view head(buffer_.data(), header_end);
    if (!head.starts_with("HTTP/1.1 200")) return false;
    std::size_t length = 0;
    // Both spellings are tried because the search is case-sensitive and header names are not.
    // Without either, length stays 0 and the answer counts as a failure.
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string_view::npos) {
        length = std::strtoul(head.data() + at + std::strlen(key), nullptr, 10);
      }
    }
    if (length != kSmallSize) return false;
    const std::size_t whole = header_end + 4 + length;
    while (buffer_.size() < whole) {
      if (!read_more()) return false;
    }
    buffer_.erase(0, whole);
    return true;
  }
  bool read_more() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the server closed before the answer was complete and a negative value is an
    // error; both end the request.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  std::string request_;
  int fd_ = -1;
  std::string buffer_;
};

struct Load {
  double requests_per_second = 0;
  std::uint64_t failures = 0;
};

// `clients` threads asking as fast as they are answered for `span`; while
// it runs `during` is called every 10 ms.
Load small_load(std::uint16_t port, const std::string& path, int clients,
                std::chrono::milliseconds span, const std::function<void()>& during = {}) {
  std::atomic<std::uint64_t> answered{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // The threads capture this function's locals and parameters by reference, which holds only
    // because they are all joined before it returns. Each has its own Client, so just the counters
    // and the stop flag are shared.
    threads.emplace_back([&] {
      Client client(port, path);
      while (!stop.load(std::memory_order_relaxed)) {
        if (client.get()) {
          answered.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
          // The pause keeps a client that is being refused from spinning and taking processor time
          // from the others.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < span) {
    if (during) during();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : threads) t.join();
  // The time is taken after the joins, since requests under way when stop was set still finish and
  // are counted.
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {static_cast<double>(answered.load()) / seconds, failed.load()};
}

// Needs the nolm server, and does without nginx by printing zeros for it and leaving out the
// ratio. The loads run one after another so that the two servers never compete for the processor.
void small_requests() {
  if (g_setup.nolm_port == 0) return;
  using namespace std::chrono_literals;
  const bool nginx = !g_setup.nginx_url.empty();
  small_load(g_setup.nolm_port, g_setup.nolm_small, 4, 300ms);  // warm
  auto ours = small_load(g_setup.nolm_port, g_setup.nolm_small, 32, 3s);
  Load theirs;
  if (nginx) theirs = small_load(g_setup.nginx_port, g_setup.nginx_small, 32, 3s);
  auto ours_one = small_load(g_setup.nolm_port, g_setup.nolm_small, 1, 2s);
  Load theirs_one;
  if (nginx) theirs_one = small_load(g_setup.nginx_port, g_setup.nginx_small, 1, 2s);
  std::printf("4 KiB to 32 clients: /file %.0f requests/s, nginx %.0f", ours.requests_per_second,
              theirs.requests_per_second);
  if (nginx) std::printf(", ratio %.2f", ours.requests_per_second / theirs.requests_per_second);
  std::printf(" (failures %llu / %llu)\n", static_cast<unsigned long long>(ours.failures),
              static_cast<unsigned long long>(theirs.failures));
  // With a single client the requests follow one another, so the time of one is the inverse of the
  // rate: 5000 requests/s is 0.2 ms.
  std::printf("4 KiB to one client: /file %.3f ms a request, nginx %.3f ms\n",
              1e3 / ours_one.requests_per_second,
              nginx ? 1e3 / theirs_one.requests_per_second : 0.0);

  // The blocking pool after a crowd: back to its idle count within a minute.
  auto& pool = nolm::runtime::BlockingPool::global();
  // This is read after the earlier loads, so it can still include threads they caused to start.
  const std::size_t before = pool.thread_count();
  std::size_t peak = before;
  // The callback runs on this thread, between small_load's 10 ms sleeps, so `peak` needs no lock;
  // a shorter spike can fall between two samples.
  auto crowd = small_load(g_setup.nolm_port, g_setup.nolm_small, 200, 3s,
                          [&] { peak = std::max(peak, pool.thread_count()); });
  int waited = 0;
  while (pool.thread_count() > 1 && waited < 60) {
    std::this_thread::sleep_for(1s);
    ++waited;
  }
  std::printf(
      "200 clients: /file %.0f requests/s; blocking-pool threads %zu before, %zu at the peak, "
      "%zu after %d s (idle count 1)\n",
      crowd.requests_per_second, before, peak, pool.thread_count(), waited);
  std::fflush(stdout);
}

}  // namespace

// The order matters: the files exist and their paths are in g_setup before either server starts,
// and the benchmarks have run before their rates are printed. A server that fails to start is
// reported and its part skipped, while the rest goes on.
int main(int argc, char** argv) {
  char pattern[] = "/tmp/nolm-bench-XXXXXX";
  g_setup.root = ::mkdtemp(pattern);
  fs::path home = g_setup.root / "home";
  fs::create_directories(home / "attachments");
  g_setup.file = home / "attachments" / "big.bin";
  write_big_file(g_setup.file);
  g_setup.small = home / "attachments" / "small.bin";
  std::ofstream(g_setup.small, std::ios::binary) << std::string(kSmallSize, 's');

  if (!start_nolm(home)) std::fprintf(stderr, "file_route: the server did not come up\n");
  if (!start_nginx(g_setup.root, home / "attachments")) {
    std::fprintf(stderr, "file_route: nginx did not start (scripts/setup installs it)\n");
    g_setup.nginx_url.clear();
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("1 GiB over loopback to curl: /file %.0f MB/s, nginx %.0f MB/s", g_nolm_rate,
              g_nginx_rate);
  if (g_nginx_rate > 0) std::printf(", ratio %.2f", g_nolm_rate / g_nginx_rate);
  std::printf("\n");
  // std::_Exit at the end does not flush stdio, so anything still buffered would be lost when the
  // output is a pipe or a file.
  std::fflush(stdout);
  small_requests();

  // The check also guards kill: a pid of -1 would send the signal to every process this user may
  // signal.
  if (g_setup.nginx > 0) {
    ::kill(g_setup.nginx, SIGQUIT);
    ::waitpid(g_setup.nginx, nullptr, 0);
  }
  // With an error code remove_all does not throw, so a file that cannot be removed does not keep
  // the program from reaching its exit.
  std::error_code ec;
  fs::remove_all(g_setup.root, ec);
  // The server's tasks still run on the runtime: leave without unwinding.
  std::_Exit(0);
}
