// bench-deps: nolm_servers nolm_runtime nolm_store nolm_events
// bench-programs: nolm-serve
//
// The registry's calls to a server at its "ws://" address: 1,000 sequential
// call_server round trips over the registry's kept link, beside the same
// calls from a bare WebSocket client on a link of its own (hello once, then
// call after call), p50 and p99 of each. The server is the built nolm-serve
// with a scratch data directory; the registry runs in this process.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "events/event_sink.h"
#include "machines/machine_link.h"
#include "servers/registry.h"
#include "servers/start.h"
#include "store/data_dir.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;

bool wait_until(const std::function<bool()>& ready) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Series {
  const char* name;
  std::vector<double> ms;
  double at(double q) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  }
};

Series measure(const char* name, const std::function<bool()>& call) {
  Series out{name, {}};
  (void)call();  // warm up
  for (int i = 0; i < kCalls; ++i) {
    const auto started = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "%s: call %d failed\n", name, i);
      std::exit(1);
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  return out;
}

// A bare client: one WebSocket with the hello sent, calls answered by id.
class BareClient {
 public:
  BareClient(std::uint16_t port, const std::string& token) : ws_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
    ws_.write(boost::asio::buffer(json({{"token", token}, {"v", 1}}).dump()));
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);  // the welcome
  }
  bool call() {
    const std::uint64_t id = ++next_;
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(
                  json({{"args", json::object()}, {"cmd", "share_machines"}, {"id", id}}).dump()),
              ec);
    if (ec) return false;
    boost::beast::flat_buffer buffer;
    for (;;) {
      ws_.read(buffer, ec);
      if (ec) return false;
      auto frame = nolm::machines::answer_frame_value(
          boost::beast::buffers_to_string(buffer.data()), !ws_.got_text());
      buffer.consume(buffer.size());
      if (frame && nolm::machines::call_answer(*frame, id)) return true;
    }
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::uint64_t next_ = 0;
};

std::string c_id;

void BM_CallServer(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        nolm::testing::run(nolm::servers::call_server(c_id, "share_machines", json::object())));
}
BENCHMARK(BM_CallServer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  nolm::testing::TempDir scratch;
  const fs::path here = scratch / "here";
  const fs::path far = scratch / "far";
  fs::create_directories(here);
  fs::create_directories(far);
  ::setenv("NOLM_HOME", here.c_str(), 1);
  ::setenv("NOLM_NO_ANALYTICS", "1", 1);
  nolm::store::forget_data_dir_for_tests();

  nolm::testing::Program serve = nolm::testing::start_program(
      "nolm-serve", {},
      nolm::testing::environment_with({{"NOLM_HOME", far.string()}, {"HOME", far.string()}}),
      scratch / "serve.err");
  if (!serve.wait_for_output("listening on")) {
    std::fprintf(stderr, "server_calls: the server did not start\n");
    return 1;
  }
  auto port = nolm::testing::announced_port(serve.stderr_text());
  std::string token = nolm::testing::slurp(far / "serve-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  if (!port || token.empty()) {
    std::fprintf(stderr, "server_calls: no port or token\n");
    return 1;
  }

  nolm::events::EventSink sink;
  // No server of this machine is started: only C's link is measured.
  nolm::testing::run(nolm::servers::start_server_registry(sink, {.executable = "/nonexistent"}));
  auto added = nolm::testing::run(nolm::servers::add_server_command(
      "ws://127.0.0.1:" + std::to_string(*port), token, std::string("cee"), std::nullopt));
  if (!added) {
    std::fprintf(stderr, "server_calls: %s\n", added.error().c_str());
    return 1;
  }
  c_id = (*added)["id"].get<std::string>();
  if (!wait_until([] {
        auto v = nolm::servers::find_server_view(c_id);
        return v && v->status == nolm::servers::ServerStatus::Connected;
      })) {
    std::fprintf(stderr, "server_calls: the registry did not connect\n");
    return 1;
  }

  BareClient bare(*port, token);
  std::vector<Series> all;
  all.push_back(measure("call_server", [] {
    return nolm::testing::run(nolm::servers::call_server(c_id, "share_machines", json::object()))
        .has_value();
  }));
  all.push_back(measure("bare WebSocket client", [&] { return bare.call(); }));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n%d sequential share_machines calls to C each (ms):\n", kCalls);
  std::printf("  %-24s %8s %8s\n", "", "p50", "p99");
  for (const auto& s : all) std::printf("  %-24s %8.3f %8.3f\n", s.name, s.at(0.5), s.at(0.99));
  std::printf("  call_server takes %.2fx the bare client's p50\n", all[0].at(0.5) / all[1].at(0.5));

  nolm::servers::reset_registry_for_tests();
  return 0;
}
