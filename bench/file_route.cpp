// bench-deps: nolm_server
// Serving a 1 GiB file over "/file" to curl on loopback, beside nginx (from
// Debian) serving the same file in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "server/headless.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1ull << 30;

struct Setup {
  fs::path root;
  fs::path file;
  std::string nolm_url;
  std::string nginx_url;
  pid_t nginx = -1;
};
Setup g_setup;
double g_nolm_rate = 0;
double g_nginx_rate = 0;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool wait_until(const auto& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void write_big_file(const fs::path& path) {
  std::vector<char> block(4 << 20);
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
  auto serve = []() -> boost::asio::awaitable<void> {
    auto ended = co_await nolm::server::run_headless();
    if (!ended)
      std::fprintf(stderr, "file_route: the server did not start: %s\n", ended.error().c_str());
  };
  nolm::runtime::Runtime::global().spawn(serve());
  if (!wait_until([&] { return fs::exists(home / "serve-port"); })) return false;
  std::string port = slurp(home / "serve-port");
  port = port.substr(0, port.find('\n'));
  g_setup.nolm_url = "http://127.0.0.1:" + port + "/file?path=" + g_setup.file.string() +
                     "&token=" + slurp(home / "serve-token");
  return true;
}

bool start_nginx(const fs::path& root, const fs::path& served) {
  fs::path prefix = root / "nginx";
  fs::create_directories(prefix);
  std::uint16_t port = free_port();
  std::string user = ::geteuid() == 0 ? "user root;\n" : "";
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
  if (g_setup.nginx < 0 || !wait_until([&] { return accepts(port); })) return false;
  g_setup.nginx_url =
      "http://127.0.0.1:" + std::to_string(port) + "/" + g_setup.file.filename().string();
  return true;
}

// One download with curl to /dev/null: bytes per second, or none on failure.
std::optional<double> download(const std::string& url) {
  fs::path out = g_setup.root / "curl.out";
  pid_t pid =
      spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url}, out);
  if (pid < 0) return std::nullopt;
  auto started = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (slurp(out) != "200 " + std::to_string(kFileSize)) return std::nullopt;
  return seconds;
}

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

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/nolm-bench-XXXXXX";
  g_setup.root = ::mkdtemp(pattern);
  fs::path home = g_setup.root / "home";
  fs::create_directories(home / "attachments");
  g_setup.file = home / "attachments" / "big.bin";
  write_big_file(g_setup.file);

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
  std::fflush(stdout);

  if (g_setup.nginx > 0) {
    ::kill(g_setup.nginx, SIGQUIT);
    ::waitpid(g_setup.nginx, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(g_setup.root, ec);
  // The server's tasks still run on the runtime: leave without unwinding.
  std::_Exit(0);
}
