// bench-deps:
// bench-programs: nolm
// Start to exit of `nolm browser snapshot` against a fake app whose answer
// carries 5 MB of snapshot text, beside a plain socket client reading the
// same answer line in the same run (goal: within 3x). The plain client is
// this program started again with "--plain-client": it connects, sends the
// request, and copies the answer line to its standard output, start to exit
// like nolm; the same read inside this process is shown too.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "support/server_process.h"
#include "timing.h"

namespace bench {

namespace fs = std::filesystem;

constexpr size_t kOutputBytes = 5 * 1024 * 1024;

// A snapshot's lines as the app writes them, escaped in the answer's JSON.
std::string answer_line() {
  std::string output;
  for (int i = 0; output.size() < kOutputBytes; ++i) {
    output += "- button \"Save draft " + std::to_string(i) + "\" [ref=e" + std::to_string(i) +
              "]\n  - text: Last saved a moment ago\n";
  }
  std::string escaped;
  for (char c : output) {
    if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return R"({"status":"browser","output":")" + escaped + R"(","data":null})" "\n";
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the first line end.
bool read_line(int fd, std::string& line) {
  line.clear();
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    line.append(buffer, static_cast<size_t>(n));
    if (std::memchr(buffer, '\n', static_cast<size_t>(n))) return true;
  }
}

struct FakeApp {
  fs::path dir;
  std::string socket;
  std::string answer = answer_line();
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread server;
  std::vector<std::string> nolm{nolm::testing::program_path("nolm"), "browser", "snapshot"};

  FakeApp() {
    std::string pattern = (fs::temp_directory_path() / "nolm-bench-browser-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    socket = (dir / "nolm.sock").string();
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      fail("the fake app could not listen");
    }
    server = std::thread([this] {
      std::string request;
      while (!stopping) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (read_line(fd, request)) write_all(fd, answer);
        ::close(fd);
      }
    });
    ::setenv("NOLM_ENDPOINT", socket.c_str(), 1);
    ::setenv("NOLM_SESSION_ID", "0193f1c2-7a10-7cc4-8a2b-100000000000", 1);
    // One run checked whole before any is timed.
    const fs::path out = dir / "snapshot.txt";
    if (run(nolm, out.c_str()) != 0) fail("nolm browser snapshot failed");
    if (fs::file_size(out) < kOutputBytes) fail("the snapshot was not printed whole");
  }
  ~FakeApp() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The acceptor is woken by a last connection.
    int fd = connect_to(socket);
    if (fd >= 0) ::close(fd);
    server.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }
};

FakeApp& app() {
  static FakeApp a;
  return a;
}

void nolm_once() {
  if (run(app().nolm) != 0) FakeApp::fail("nolm browser snapshot failed");
}

const std::string& plain_request() {
  static const std::string request =
      R"({"v":6,"cmd":"browser","sessionId":"0193f1c2-7a10-7cc4-8a2b-100000000000","action":{"action":"snapshot","interactive":false,"compact":false,"selector":null}})"
      "\n";
  return request;
}

void plain_once() {
  int fd = connect_to(app().socket);
  std::string line;
  if (fd < 0 || !write_all(fd, plain_request()) || !read_line(fd, line))
    FakeApp::fail("plain client failed");
  ::close(fd);
  benchmark::DoNotOptimize(line);
}

// The plain client as a program of its own: what any client pays to start,
// read the line and print it, without decoding it.
int plain_client_main(const char* socket) {
  int fd = connect_to(socket);
  std::string line;
  if (fd < 0 || !write_all(fd, plain_request()) || !read_line(fd, line)) return 1;
  ::close(fd);
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(1, line.data() + at, line.size() - at);
    if (n <= 0) return 1;
    at += static_cast<size_t>(n);
  }
  return 0;
}

void plain_program_once() {
  static const std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(),
                                             "--plain-client", app().socket};
  if (run(argv) != 0) FakeApp::fail("the plain client program failed");
}

void BM_NolmBrowserSnapshot(benchmark::State& state) {
  app();
  for (auto _ : state) nolm_once();
}
BENCHMARK(BM_NolmBrowserSnapshot)->Unit(benchmark::kMillisecond);

void BM_PlainSocketClient(benchmark::State& state) {
  app();
  for (auto _ : state) plain_once();
}
BENCHMARK(BM_PlainSocketClient)->Unit(benchmark::kMillisecond);

void BM_PlainClientProgram(benchmark::State& state) {
  app();
  for (auto _ : state) plain_program_once();
}
BENCHMARK(BM_PlainClientProgram)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--plain-client") == 0)
    return bench::plain_client_main(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  app();
  double inside = seconds_per_pass([] { plain_once(); });
  double plain = seconds_per_pass([] { plain_program_once(); });
  double nolm = seconds_per_pass([] { nolm_once(); });
  std::printf("answer line: %.1f MB\n", static_cast<double>(app().answer.size()) / 1048576);
  std::printf("plain client, in this process: %8.2f ms\n", inside * 1e3);
  std::printf("plain client program:          %8.2f ms\n", plain * 1e3);
  std::printf("nolm browser snapshot:         %8.2f ms  %.2fx the plain client program (goal 3x), "
              "%.2fx the read in this process\n",
              nolm * 1e3, nolm / plain, nolm / inside);
  return 0;
}
