// bench-deps: nolm_relay nolm_relay_wire nolm_runtime
// MB/s of a 256 MiB download through one relay visitor stream (the relay's
// end in process, granting credit at once) beside the same download over
// plain TLS on loopback, and the time until 1,000 streams opened at once are
// answered beside 1,000 TLS connections on loopback, in one run. Each party
// that stands for another program (the local server, the relay, the TLS
// server, the visiting client) runs on a one-thread loop of its own, as a
// program of its own would; only the visitor runs on the runtime.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_end.h"
#include "relay/test_ca.h"
#include "relay/visitor.h"
#include "runtime/queue.h"
#include "runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace nolm::relay;
using Clock = std::chrono::steady_clock;

// A whole number of the 1 MiB blocks that answer sends, 256 of them. A size that is no multiple
// would be overshot by the last block, and the exact comparison in downloads would then fail.
constexpr uint64_t kBytes = 256ull << 20;
constexpr int kStreams = 1000;
constexpr std::string_view kHost = "bench0001.relay.test";

// The local server: "b" is answered with kBytes, anything else with "ok".
template <class Stream>
asio::awaitable<void> answer(Stream& stream) {
  char what = 0;
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&what, 1),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (what != 'b') {
    co_await asio::async_write(stream, asio::buffer("ok", 2), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // One block serves for every write, so the server's memory stays at 1 MiB however large kBytes
  // is. Each write is awaited before the next, which lets a slow reader hold the sender back.
  std::vector<char> block(1 << 20, 'r');
  for (uint64_t sent = 0; sent < kBytes; sent += block.size()) {
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(block),
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Accepts until the acceptor reports an error, as it does once Setup::stop has closed it. Each
// connection gets a coroutine of its own, so a long download does not keep later visitors waiting.
asio::awaitable<void> plain_server(std::shared_ptr<tcp::acceptor> acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The socket is a parameter, not a capture: parameters live in the coroutine's frame, while
    // the lambda object is gone at the end of this statement, with the coroutine still running.
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          co_await answer(s);
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_both, ignored);
        }(std::move(socket)),
        asio::detached);
  }
}

// The baseline: the same answers from a TLS server on loopback with the
// certificate the visitors are served with.
asio::awaitable<void> tls_server(std::shared_ptr<tcp::acceptor> acceptor, TlsConfig config) {
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket s, TlsConfig config) -> asio::awaitable<void> {
          asio::ssl::stream<tcp::socket> tls(std::move(s), *config);
          auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
          if (hec) co_return;
          co_await answer(tls);
          // Tells the client that the answer is complete, which ends the read loop in visit. The
          // client drops its socket without a reply of its own, so an error here is expected and
          // goes unread.
          co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
        }(std::move(socket), config),
        asio::detached);
  }
}

// A one-thread loop standing for another program, named for profiles.
struct Side {
  // The order of the members matters. The thread starts in the last initializer and at once uses
  // name and io, and work must already hold io open or run() could return before the first task
  // arrives.
  explicit Side(const char* name) : name(name) {}
  const char* name;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] {
    ::pthread_setname_np(::pthread_self(), name);
    io.run();
  }};
  ~Side() { stop(); }
  // Handlers still queued are dropped, not run. A second call does nothing, so the destructor may
  // follow an explicit stop.
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  asio::any_io_executor executor() { return io.get_executor(); }
  // Runs the task on this side's loop and blocks the calling thread for its result, so a call from
  // the loop's own thread would wait forever. An exception is not passed on: the caller gets a
  // value-initialized T, which for a visit is 0 bytes and counts as a failure.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io, std::move(task),
                   [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    return result.get();
  }
};

// Members are destroyed in reverse order, so the acceptors and the relay's end go before the loops
// they are bound to. This also covers a failed start, after which main returns without calling
// stop.
struct Setup {
  nolm::runtime::Runtime runtime{{.threads = 4}};
  Side local_side{"local"}, direct_side{"tls-server"}, relay_side{"relay"}, client_side{"client"};
  fs::path root;
  testing::TestCa ca;
  std::unique_ptr<RelayIdentity> identity;
  std::shared_ptr<tcp::acceptor> local, direct;
  std::unique_ptr<testing::RelayEnd> end;
  VisitorLink link;
  asio::ssl::context client{asio::ssl::context::tls_client};
  uint32_t next_conn = 1;

  bool start() {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/nolm-bench-relay-XXXXXX";
    root = ::mkdtemp(pattern);
    auto loaded = load_relay_identity(root / "relay");
    if (!loaded) return false;
    identity = std::move(*loaded);
    auto now = testing::epoch_seconds(std::chrono::system_clock::now());
    // Valid from a minute before now until 86,400 seconds, one day, after it.
    auto chain = ca.issue(identity->tls_key.get(), kHost, now - 60, now + 86400);
    if (!install_certificate(*identity, chain, kHost, std::chrono::system_clock::now()))
      return false;
    // Port 0 has the system pick a free port for each acceptor. The real numbers are read back
    // through local_endpoint, for the link's target here and in over_tls.
    auto loopback = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    local = std::make_shared<tcp::acceptor>(local_side.executor(), loopback);
    direct = std::make_shared<tcp::acceptor>(direct_side.executor(), loopback);
    // The acceptor's constructor already listens. Listening again sets a backlog above kStreams,
    // so that 1,000 connections arriving at once can queue for accept, as far as the system's own
    // limit allows.
    local->listen(4096);
    direct->listen(4096);
    asio::co_spawn(local_side.io, plain_server(local), asio::detached);
    // Comes after install_certificate, so that the configuration taken here is the one with the
    // certificate just issued.
    asio::co_spawn(direct_side.io, tls_server(direct, identity->tls()), asio::detached);
    end = std::make_unique<testing::RelayEnd>(relay_side.executor());
    end->start();
    // The link holds a plain pointer to identity, which Setup owns, and shares the table and both
    // queues with the relay's end. The visitor limit of 2048 is above kStreams, and the long TLS
    // timeout leaves time for the last handshake of the crowd.
    link = VisitorLink{.executor = runtime.executor(),
                       .identity = identity.get(),
                       .hostname = std::string(kHost),
                       .table = end->table,
                       .control = end->control,
                       .data = end->data,
                       .target = "127.0.0.1:" + std::to_string(local->local_endpoint().port()),
                       .max_visitors = 2048,
                       .tls_timeout = std::chrono::seconds(60)};
    // The certificate comes from the test authority, which no system store knows. Without this
    // line each handshake would fail and each visit would return 0.
    client.add_certificate_authority(asio::buffer(ca.pem));
    client.set_verify_mode(asio::ssl::verify_peer);
    return true;
  }
  void stop() {
    // Posted because the accept loop uses the acceptor on that side's thread, and an acceptor must
    // not be used from two threads at once.
    asio::post(local_side.io, [this] { local->close(); });
    asio::post(direct_side.io, [this] { direct->close(); });
    close_all_streams(*end->table);
    end->close();
    // Each side is joined before the next is stopped, the client first and the servers after the
    // relay. The runtime follows, and the folder goes once all these threads have ended.
    for (Side* side : {&client_side, &relay_side, &direct_side, &local_side}) side->stop();
    runtime.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Benchmark functions receive nothing but their State, so they reach the setup through this. main
// sets it before the benchmarks run.
Setup* g_setup = nullptr;

// One visit over `socket`: TLS for kHost, `what` asked, the answer read to
// its end; the bytes of the answer.
template <class Socket>
asio::awaitable<uint64_t> visit(Socket& socket, asio::ssl::context& context, char what) {
  // Borrows the socket, which the caller's frame has to keep alive until the visit is over.
  asio::ssl::stream<Socket&> tls(socket, context);
  // The name is sent in the handshake as the server name. OpenSSL copies it, so the temporary
  // string may go at once.
  SSL_set_tlsext_host_name(tls.native_handle(), std::string(kHost).c_str());
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec) co_return 0;
  co_await asio::async_write(tls, asio::buffer(&what, 1), asio::as_tuple(asio::use_awaitable));
  std::vector<char> buffer(1 << 16);
  uint64_t got = 0;
  while (true) {
    auto [ec, n] =
        co_await tls.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Added before the error is looked at, so that bytes delivered with the last read still count.
    // The end of the stream is itself an error here, and a broken connection looks the same:
    // callers tell them apart by the count, 2 for "ok" or kBytes for a download.
    got += n;
    if (ec) break;
  }
  co_return got;
}

asio::awaitable<uint64_t> through_relay(Setup& s, uint32_t conn, char what) {
  // Loopback TCP between the relay and the client, as the baseline's.
  auto socket = s.end->connect(co_await asio::this_coro::executor, conn);
  open_visitor(s.link, Open{conn, "bench", std::string(kHost)});
  co_return co_await visit(*socket, s.client, what);
}

asio::awaitable<uint64_t> over_tls(Setup& s, char what) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(s.direct->local_endpoint(),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return 0;
  co_return co_await visit(socket, s.client, what);
}

// Zero means that the benchmark did not finish or was filtered out, and main then leaves out the
// comparison.
double g_relay_rate = 0, g_tls_rate = 0, g_relay_crowd = 0, g_tls_crowd = 0;

template <class Visit>
void downloads(benchmark::State& state, Visit visit_once, double& rate) {
  double total = 0;
  for (auto _ : state) {
    // The clock covers the whole visit, with connecting and the TLS handshake, not the transfer
    // alone.
    auto started = Clock::now();
    uint64_t got = g_setup->client_side.run(visit_once());
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (got != kBytes) {
      state.SkipWithError("the download came short");
      return;
    }
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kBytes) * state.iterations());
  // Decimal megabytes over all rounds: three downloads are 805,306,368 bytes, so a total of 0.8
  // seconds gives about 1,007 MB/s.
  rate = static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / total / 1e6;
}

void BM_DownloadOverTls(benchmark::State& state) {
  downloads(
      state, [] { return over_tls(*g_setup, 'b'); }, g_tls_rate);
}
void BM_DownloadThroughRelayStream(benchmark::State& state) {
  downloads(
      state, [] { return through_relay(*g_setup, g_setup->next_conn++, 'b'); }, g_relay_rate);
}

// kStreams visits started at once; the seconds until the last is answered.
template <class Start>
void crowd(benchmark::State& state, Start start_one, double& seconds_out) {
  for (auto _ : state) {
    auto done = std::make_shared<nolm::runtime::Queue<uint64_t>>();
    auto started = Clock::now();
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(g_setup->client_side.io, start_one(),
                     [done](std::exception_ptr, uint64_t got) { done->try_push(got); });
    }
    int answered = 0;
    // Takes exactly one result for each visit, failed ones too, so no visit is still running when
    // the function returns. The results come in order of completion, and only a count of 2, the
    // length of "ok", is an answer.
    for (int i = 0; i < kStreams; ++i)
      answered += g_setup->client_side.run(done->pop()).value_or(0) == 2 ? 1 : 0;
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (answered != kStreams) {
      state.SkipWithError("not every stream was answered");
      return;
    }
    state.SetIterationTime(seconds);
    seconds_out = seconds;
  }
}

void BM_ThousandOverTls(benchmark::State& state) {
  crowd(
      state, [] { return over_tls(*g_setup, 's'); }, g_tls_crowd);
}
// The lambda's body runs on the benchmark's thread, before the visit is handed to the client's
// loop, so next_conn needs no lock and each visit has its own number.
void BM_ThousandRelayStreams(benchmark::State& state) {
  crowd(
      state, [] { return through_relay(*g_setup, g_setup->next_conn++, 's'); }, g_relay_crowd);
}

// Manual time makes the table show what SetIterationTime was given. The fixed count keeps the
// library from repeating a 256 MiB download until its own minimum time is reached.
BENCHMARK(BM_DownloadOverTls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadThroughRelayStream)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandOverTls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandRelayStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// SIGPIPE is ignored so that writing to a connection the peer has closed gives an error to that
// one coroutine and does not end the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Setup setup;
  if (!setup.start()) {
    std::fprintf(stderr, "relay_stream: the relay identity could not be set up\n");
    return 1;
  }
  g_setup = &setup;
  benchmark::Initialize(&argc, argv);
  // The visitors' own log lines, a thousand at a time, stay out of the table.
  int saved = ::dup(STDERR_FILENO);
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(quiet, STDERR_FILENO);
  ::close(quiet);
  benchmark::RunSpecifiedBenchmarks();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  benchmark::Shutdown();
  if (g_relay_rate > 0 && g_tls_rate > 0)
    std::printf(
        "256 MiB through one relay stream: %.0f MB/s, plain TLS on loopback: %.0f MB/s "
        "(%.2fx)\n",
        g_relay_rate, g_tls_rate, g_relay_rate / g_tls_rate);
  // A ratio of times, where the one above is of rates: 500 ms against 250 ms prints 2.00x and
  // means the relay took twice as long, while 2.00x above means it was twice as fast.
  if (g_relay_crowd > 0 && g_tls_crowd > 0)
    std::printf(
        "1000 streams opened at once, all answered after %.0f ms; 1000 TLS connections "
        "on loopback: %.0f ms (%.2fx)\n",
        g_relay_crowd * 1e3, g_tls_crowd * 1e3, g_relay_crowd / g_tls_crowd);
  setup.stop();
  return 0;
}
