// bench-deps: nolm_server
// MB/s of 1 GB through the port-forward pump beside the same transfer read
// straight from the local service, and of "/file" through "via" (server A
// forwarding to server B) beside direct "/file" on B, in one run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "headless_server/forward_pump.h"
#include "support/eventually.h"

// Measures two forwarding routes, each beside the direct route to the same bytes. The first pair
// runs reader, pump and service as coroutines on one io_context, which the benchmark thread steps
// by hand; the second pair starts two server processes and downloads with curl. The benchmark
// functions receive nothing but their state, so main puts the shared set-up in globals before they
// run and each case leaves its rate in another. A rate stays zero when its case fails or is not
// run, and main prints a comparison only when both sides are positive.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nolm::server::WsStream;

// A whole number of blocks for both writers below, 1024 of 1 MiB and 256 of 4 MiB, so their loops
// stop at exactly this count. The readers' totals are compared with it for equality.
constexpr std::uint64_t kBytes = 1ull << 30;

// ---- the pump, in process ----

// Writes kBytes to each connection, then closes it.
asio::awaitable<void> service(tcp::acceptor& acceptor) {
  std::vector<char> block(1 << 20, 'p');
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Connections are served one after another, as the next accept waits for this loop. The socket
    // closes when it leaves scope, and that close is how a reader learns that the transfer is
    // over.
    for (std::uint64_t sent = 0; sent < kBytes; sent += block.size()) {
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(block),
                                                 asio::as_tuple(asio::use_awaitable));
      // A reader that went away costs only its own connection; the outer loop goes on accepting.
      if (wec) break;
    }
  }
}

// Reads until an error, of which the service's close is the normal one. Other errors end the loop
// in the same way, so the caller has to compare the count with kBytes.
asio::awaitable<std::uint64_t> read_direct(tcp::endpoint at) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(at, asio::use_awaitable);
  std::vector<char> buffer(1 << 16);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

// Builds the whole chain for one transfer: service, near socket, pump, server WebSocket, loopback
// link, client WebSocket. It takes and returns the same as read_direct, so run_transfers can time
// either.
asio::awaitable<std::uint64_t> read_pumped(tcp::endpoint service_at) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor link(ex, {asio::ip::address_v4::loopback(), 0});
  WsStream client{beast::tcp_stream(ex)};
  auto server = std::make_shared<WsStream>(beast::tcp_stream(ex));
  // The kernel completes the connection from the listening queue, so this can finish before the
  // accept below is called and one coroutine can do both ends in turn.
  co_await beast::get_lowest_layer(client).socket().async_connect(link.local_endpoint(),
                                                                  asio::use_awaitable);
  beast::get_lowest_layer(*server).socket() = co_await link.async_accept(asio::use_awaitable);
  auto near = std::make_shared<tcp::socket>(ex);
  co_await near->async_connect(service_at, asio::use_awaitable);
  // The server half needs a coroutine of its own: its accept waits for the upgrade request that
  // the client's handshake sends further down, so awaiting it here would never finish. Both ends
  // are shared pointers because this coroutine may return while the pump still uses them.
  asio::co_spawn(
      ex,
      [server, near]() -> asio::awaitable<void> {
        co_await server->async_accept(asio::use_awaitable);
        co_await nolm::server::forward_pump(*server, *near);
      },
      asio::detached);
  co_await client.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  // Zero lifts Beast's limit on message size, so the size of the pump's messages cannot end the
  // transfer.
  client.read_message_max(0);
  beast::flat_buffer buffer;
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got += buffer.size();
    // Without this the buffer would keep earlier messages, and the next size would count them
    // again.
    buffer.consume(buffer.size());
  }
  co_return got;
}

// Members are destroyed in reverse order, so the acceptor goes before the io_context it belongs
// to.
struct PumpSetup {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
};
PumpSetup* g_pump = nullptr;

// Times one coroutine per iteration, connection set-up included. The rate is written only after
// every iteration passed, so a failed case leaves it as it was.
template <class Read>
void run_transfers(benchmark::State& state, Read read, double& rate) {
  double total = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    std::uint64_t got = 0;
    bool done = false;
    // An exception is not looked at: the count is then zero, which the size check below reports.
    asio::co_spawn(g_pump->io, read(g_pump->acceptor->local_endpoint()),
                   [&](std::exception_ptr, std::uint64_t n) {
                     got = n;
                     done = true;
                   });
    // Handlers run one at a time so that the loop can stop once the transfer is done. A plain run
    // would not return, because the service always has another accept pending. A result of zero
    // means no work is left, and ends the loop too.
    while (!done && g_pump->io.run_one() > 0) {
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (got != kBytes) {
      state.SkipWithError("the transfer fell short");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kBytes) * state.iterations());
  // Decimal megabytes: three transfers in 1.5 seconds in total give 3 * 1073741824 / 1.5 / 1e6,
  // about 2147 MB/s.
  rate = static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / total / 1e6;
}

double g_direct_rate = 0, g_pump_rate = 0, g_file_rate = 0, g_via_rate = 0;

void BM_ServiceDirect(benchmark::State& state) { run_transfers(state, read_direct, g_direct_rate); }
void BM_ForwardPump(benchmark::State& state) { run_transfers(state, read_pumped, g_pump_rate); }

// ---- "/file" through "via", two real servers ----

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the child's pid, or -1. The pointer arrays refer into args and env_text, so each list of
// strings must be complete before its pointers are taken; a later push_back could move them.
pid_t spawn(std::vector<std::string> args, const fs::path& out,
            const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e; ++e) {
    // An inherited NOLM_HOME would stand beside the caller's, and which one wins would be up to
    // the child.
    if (!std::string_view(*e).starts_with("NOLM_HOME=")) env_text.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  // The error comes back as the return value, and pid is not to be relied on after it, so it is
  // set back to the value callers test for.
  if (posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct ViaSetup {
  fs::path root;
  std::vector<pid_t> servers;
  std::string direct_url;
  std::string via_url;
};
ViaSetup g_via;

// Starts nolm-serve on `home`; its port, or none.
std::optional<std::string> start_server(const fs::path& home) {
  // The server is looked for beside this program's folder: build/bench/forward_pump leads to
  // build/src/nolm-serve.
  fs::path program =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "src" / "nolm-serve";
  pid_t pid = spawn({program.string()}, home.string() + ".log", {"NOLM_HOME=" + home.string()});
  if (pid < 0) return std::nullopt;
  // Recorded before the wait, so that main also stops a server that never wrote its port.
  g_via.servers.push_back(pid);
  if (!nolm::testing::eventually([&] { return fs::exists(home / "serve-port"); }))
    return std::nullopt;
  std::string port = slurp(home / "serve-port");
  return port.substr(0, port.find('\n'));
}

// B has to be up first, because A's files hold B's port and token. A's files in turn are written
// before A starts.
bool start_servers() {
  fs::path b = g_via.root / "b", a = g_via.root / "a";
  fs::create_directories(b / "attachments");
  fs::create_directories(a);
  fs::permissions(a, fs::perms::owner_all);
  fs::permissions(b, fs::perms::owner_all);
  fs::path file = b / "attachments" / "big.bin";
  {
    // The inner scope closes the stream, and so flushes the file, before B is started.
    std::vector<char> block(4 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t written = 0; written < kBytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto b_port = start_server(b);
  if (!b_port) return false;
  std::string b_token = slurp(b / "serve-token");
  std::ofstream(a / "settings.json") << R"({"shareMachines": true})";
  // The id m1 appears again in the credentials key, and the name b in the via parameter below, so
  // these change together.
  std::ofstream(a / "servers.json")
      << R"([{"id":"m1","name":"b","url":"ws://127.0.0.1:)" << *b_port << R"("}])";
  std::ofstream(a / "credentials.json") << R"({"server:m1":")" << b_token << R"("})";
  for (const char* name : {"settings.json", "servers.json", "credentials.json"})
    fs::permissions(a / name, fs::perms::owner_read | fs::perms::owner_write);
  auto a_port = start_server(a);
  if (!a_port) return false;
  std::string path = fs::canonical(file).string();
  g_via.direct_url = "http://127.0.0.1:" + *b_port + "/file?path=" + path + "&token=" + b_token;
  g_via.via_url = "http://127.0.0.1:" + *a_port + "/file?path=" + path +
                  "&token=" + slurp(a / "serve-token") + "&via=b";
  return true;
}

// Gives the seconds until curl has exited, or none. The body is thrown away; the output file holds
// only the status code and size.
std::optional<double> download(const std::string& url) {
  fs::path out = g_via.root / "curl.out";
  pid_t pid =
      spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url}, out, {});
  if (pid < 0) return std::nullopt;
  auto started = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Without a fail option curl exits with 0 on an HTTP error page too, so the code is compared as
  // well as the size: a full download reads "200 1073741824".
  if (slurp(out) != "200 " + std::to_string(kBytes)) return std::nullopt;
  return seconds;
}

void run_downloads(benchmark::State& state, const std::string& url, double& rate) {
  // An empty address is how main says that the servers are not there.
  if (url.empty()) {
    state.SkipWithError("the servers did not start");
    return;
  }
  download(url);  // warm: the file in the page cache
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
  state.SetBytesProcessed(static_cast<int64_t>(kBytes) * state.iterations());
  rate = static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / total / 1e6;
}

void BM_FileDirect(benchmark::State& state) { run_downloads(state, g_via.direct_url, g_file_rate); }
void BM_FileVia(benchmark::State& state) { run_downloads(state, g_via.via_url, g_via_rate); }

// Manual time makes the library report the seconds each iteration sets. The count is fixed because
// one iteration moves a whole gigabyte.
BENCHMARK(BM_ServiceDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardPump)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileVia)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/nolm-bench-XXXXXX";
  g_via.root = ::mkdtemp(pattern);
  PumpSetup pump;
  g_pump = &pump;
  pump.acceptor.emplace(pump.io, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  // Nothing runs yet: the service first moves when run_transfers steps the io_context.
  asio::co_spawn(pump.io, service(*pump.acceptor), asio::detached);
  // Not fatal: the two pump cases need no server and still run.
  if (!start_servers()) {
    std::fprintf(stderr, "forward_pump: the two servers did not start\n");
    g_via.direct_url.clear();
    g_via.via_url.clear();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_direct_rate > 0 && g_pump_rate > 0)
    std::printf("forward pump: %.0f MB/s, straight from the service: %.0f MB/s (%.2fx)\n",
                g_pump_rate, g_direct_rate, g_pump_rate / g_direct_rate);
  if (g_file_rate > 0 && g_via_rate > 0)
    std::printf("/file through via: %.0f MB/s, direct on B: %.0f MB/s (%.2fx)\n", g_via_rate,
                g_file_rate, g_via_rate / g_file_rate);
  // The servers are waited for as well as signalled, so they no longer use the folder when it is
  // removed. The list includes one that started before a later step failed.
  for (pid_t pid : g_via.servers) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(g_via.root, ignored);
  return 0;
}
