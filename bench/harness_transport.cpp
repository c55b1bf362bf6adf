// bench-deps: nolm_codex nolm_harness
// Requests through the agent line transport to a fake JSON-RPC agent (this
// program started again with --echo-agent), by the JSON-RPC client and line
// reading the agents' sessions use, on a loop of the runtime as an agent
// session runs: round trips one at a time and requests per second with many
// in flight, each beside the same exchange over the bare pipes (one at a time
// also from a task on the runtime's shared threads, in turns with the bare
// pipes so that all meet the machine in the same states); and a
// cached model-list lookup beside copying the list it returns.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <latch>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "harness/codex/rpc.h"
#include "harness/harness.h"
#include "harness/rpc.h"
#include "runtime/runtime.h"
#include "timing.h"

extern char** environ;

namespace {

using namespace nolm;
using namespace nolm::harness;
using Clock = std::chrono::steady_clock;

int echo_agent() {
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    out += nlohmann::json{{"id", message["id"]}, {"result", message["params"]}}.dump();
    out += '\n';
    // Replies go out as a real agent's do, not held back until its input
    // pauses: a burst of requests is answered while it is still arriving.
    if (out.size() >= 16384 || std::cin.rdbuf()->in_avail() <= 0) {
      std::cout << out << std::flush;
      out.clear();
    }
  }
  return 0;
}

struct Client {
  runtime::ChildProcess child;
  std::optional<codex::RpcClient> rpc;

  explicit Client(runtime::ChildProcess process) : child(std::move(process)) {}

  // As an agent session's output loop reads: each line to parse_rpc_line.
  asio::awaitable<void> read_replies(runtime::PipeReader out) {
    for (;;) {
      auto line = co_await out.read_line();
      if (!line || !*line) break;
      (void)codex::parse_rpc_line(*rpc, **line, resume_of(out));
    }
    rpc->fail_pending();
  }

  asio::awaitable<FaultResult<nlohmann::json>> request(nlohmann::json params) {
    return rpc->request("echo", std::move(params), std::chrono::seconds(60));
  }
};

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// One request after another, each timed, as a client's task makes them.
asio::awaitable<void> serial_requests(Client& client, std::vector<double>& took) {
  for (size_t n = 0; n < took.size(); ++n) {
    auto start = Clock::now();
    nlohmann::json params = {{"n", n}, {"text", "a typical request of an agent client"}};
    auto reply = co_await client.request(std::move(params));
    took[n] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!reply) std::fprintf(stderr, "request failed: %s\n", std::string(reply.error()).c_str());
  }
}

asio::awaitable<void> timed_request(Client& client, int n, std::vector<double>& took,
                                    std::latch& done) {
  auto start = Clock::now();
  nlohmann::json params = {{"n", n}, {"text", "a typical request of an agent client"}};
  auto reply = co_await client.request(std::move(params));
  took[n] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!reply) std::fprintf(stderr, "request failed: %s\n", std::string(reply.error()).c_str());
  done.count_down();
}

// Open loop: request n is due at start + n / rate whatever the replies do,
// and its round trip runs from when it was due, so a stall of the loop
// counts against every request it held back.
asio::awaitable<void> offer_requests(Client& client, double rate, std::vector<double>& took,
                                     std::latch& done) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto start = Clock::now();
  const auto due = [&](size_t n) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(n) / rate));
  };
  for (size_t n = 0; n < took.size();) {
    const auto now = Clock::now();
    for (; n < took.size() && due(n) <= now; ++n) {
      asio::co_spawn(
          executor,
          [](Client& client, size_t n, Clock::time_point at, std::vector<double>& took,
             std::latch& done) -> asio::awaitable<void> {
            nlohmann::json params = {{"n", n}, {"text", "a typical request of an agent client"}};
            auto reply = co_await client.request(std::move(params));
            took[n] = std::chrono::duration<double, std::micro>(Clock::now() - at).count();
            if (!reply)
              std::fprintf(stderr, "request failed: %s\n", std::string(reply.error()).c_str());
            done.count_down();
          }(client, n, due(n), took, done),
          asio::detached);
    }
    if (n < took.size()) {
      timer.expires_at(due(n));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> start_requests(Client& client, std::vector<double>& took, std::latch& done) {
  auto executor = co_await asio::this_coro::executor;
  for (size_t i = 0; i < took.size(); ++i) {
    asio::co_spawn(executor, timed_request(client, static_cast<int>(i), took, done),
                   asio::detached);
  }
}

// The same exchange over the bare pipes: write a line, read the reply line.
struct RawPipes {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string buffer;
  RawPipes() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string self = self_path();
    char* argv[] = {self.data(), const_cast<char*>("--echo-agent"), nullptr};
    posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
  }
  ~RawPipes() {
    ::close(to);
    ::close(from);
    ::waitpid(pid, nullptr, 0);
  }
  std::string round_trip(const std::string& line) {
    std::string out = line + "\n";
    if (::write(to, out.data(), out.size()) < 0) return {};
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
};

void transport_figures() {
  runtime::Runtime rt({.threads = 4});
  // The agent's process, pipes, reader and requests on one loop, as
  // engine::start_agent places an agent session.
  auto loop = rt.loop_executor();
  runtime::Command command;
  command.argv = {self_path(), "--echo-agent"};
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::piped();
  command.std_out = runtime::Stdio::piped();
  auto child = runtime::ChildProcess::spawn(loop, command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    return;
  }
  Client client(std::move(*child));
  client.rpc = codex::RpcClient::start(loop, std::move(*client.child.take_stdin()));
  // The reader uses the client: it must end before the client goes.
  std::latch reader_done(1);
  asio::co_spawn(loop, client.read_replies(std::move(*client.child.take_stdout())),
                 [&reader_done](std::exception_ptr) { reader_done.count_down(); });

  // One at a time, from the agent's loop, from the shared threads and over
  // the bare pipes, in turns of a few hundred each, so that all three meet
  // the machine in the same states (its load and clock move within a run).
  constexpr int kSerial = 5000, kTurn = 250;
  auto one_at_a_time = [&](const asio::any_io_executor& executor, std::vector<double>& took) {
    std::vector<double> part(kTurn);
    std::latch done(1);
    asio::co_spawn(executor, serial_requests(client, part),
                   [&done](std::exception_ptr) { done.count_down(); });
    done.wait();
    took.insert(took.end(), part.begin(), part.end());
  };
  RawPipes raw;
  std::vector<double> serial, shared, raw_serial;
  for (int turn = 0; turn < kSerial / kTurn; ++turn) {
    one_at_a_time(loop, serial);
    one_at_a_time(rt.executor(), shared);
    for (int i = 0; i < kTurn; ++i) {
      auto start = Clock::now();
      nlohmann::json message = {
          {"id", i},
          {"method", "echo"},
          {"params", {{"n", i}, {"text", "a typical request of an agent client"}}}};
      auto reply = nlohmann::json::parse(raw.round_trip(message.dump()), nullptr, false);
      raw_serial.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::printf(
      "one request at a time (%d): transport p50 %.1f us, p99 %.1f us; bare pipes p50 %.1f us, p99 "
      "%.1f us; p99 ratio %.2fx (from the shared threads: p50 %.1f us, p99 %.1f us, %.2fx)\n",
      kSerial, percentile(serial, 0.5), percentile(serial, 0.99), percentile(raw_serial, 0.5),
      percentile(raw_serial, 0.99), percentile(serial, 0.99) / percentile(raw_serial, 0.99),
      percentile(shared, 0.5), percentile(shared, 0.99),
      percentile(shared, 0.99) / percentile(raw_serial, 0.99));

  // Many in flight, made by the agent's tasks and by tasks of the shared threads.
  constexpr int kBurst = 20000;
  auto in_flight = [&](const asio::any_io_executor& executor, double& p99) {
    std::vector<double> took(kBurst);
    std::latch done(kBurst);
    auto start = Clock::now();
    // Started by a task of that executor, as its own tasks would start them.
    asio::co_spawn(executor, start_requests(client, took, done), asio::detached);
    done.wait();
    p99 = percentile(took, 0.99) / 1000.0;
    return kBurst / std::chrono::duration<double>(Clock::now() - start).count();
  };
  double burst_p99 = 0, shared_p99 = 0;
  const double rate = in_flight(loop, burst_p99);
  const double shared_rate = in_flight(rt.executor(), shared_p99);
  double serial_rate = kSerial / (std::accumulate(raw_serial.begin(), raw_serial.end(), 0.0) / 1e6);
  std::printf(
      "%d requests in flight at once: %.0f requests/s, p99 round trip %.1f ms; bare pipes one at a "
      "time %.0f requests/s; ratio %.2fx (from the shared threads: %.0f requests/s, p99 %.1f ms)\n",
      kBurst, rate, burst_p99, serial_rate, rate / serial_rate, shared_rate, shared_p99);

  // Offered at a fixed rate on the agent's loop; then a sustained rate with
  // a bounded window in flight, and a burst drained beside what that rate
  // predicts for it.
  constexpr double kOffered = 50000;
  constexpr int kOpenLoop = 100000, kWindow = 64, kSteady = 100000;
  {
    std::vector<double> took(kOpenLoop);
    std::latch done(kOpenLoop);
    auto start = Clock::now();
    asio::co_spawn(loop, offer_requests(client, kOffered, took, done), asio::detached);
    done.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "open loop, %.0f requests/s offered on the agent's loop (%d): p50 %.2f ms, p99 %.2f ms, "
        "max %.2f ms; %.0f requests/s answered\n",
        kOffered, kOpenLoop, percentile(took, 0.5) / 1000.0, percentile(took, 0.99) / 1000.0,
        *std::max_element(took.begin(), took.end()) / 1000.0, kOpenLoop / seconds);
  }
  double steady_rate = 0;
  {
    std::latch done(kWindow);
    std::atomic<int> left{kSteady};
    auto start = Clock::now();
    // Each of kWindow lanes sends its next request when its last is answered.
    for (int lane = 0; lane < kWindow; ++lane) {
      asio::co_spawn(
          loop,
          [](Client& client, std::atomic<int>& left) -> asio::awaitable<void> {
            while (left.fetch_sub(1) > 0) {
              nlohmann::json params = {{"text", "a typical request of an agent client"}};
              (void)co_await client.request(std::move(params));
            }
          }(client, left),
          [&done](std::exception_ptr) { done.count_down(); });
    }
    done.wait();
    steady_rate = kSteady / std::chrono::duration<double>(Clock::now() - start).count();
  }
  {
    double p99 = 0;
    auto start = Clock::now();
    in_flight(loop, p99);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double predicted = kBurst / steady_rate;
    std::printf(
        "%d at once drained in %.0f ms; at the sustained %.0f requests/s (%d in flight) that is "
        "%.0f ms; ratio %.2fx\n",
        kBurst, seconds * 1e3, steady_rate, kWindow, predicted * 1e3, seconds / predicted);
  }

  // Closing the agent's input ends it, and so its output and the reader.
  client.rpc->close_input();
  reader_done.wait();
}

std::vector<ModelOption> model_list() { return codex_builtin_models(); }

void BM_CachedModelLookup(benchmark::State& state) {
  ModelsCache cache(std::chrono::seconds(120));
  cache.cache_models("", model_list());
  for (auto _ : state) benchmark::DoNotOptimize(cache.cached_models(""));
}
BENCHMARK(BM_CachedModelLookup);

// The baseline: copying the same rows without the cache.
void BM_CopyModelList(benchmark::State& state) {
  auto rows = model_list();
  for (auto _ : state) {
    auto copy = rows;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyModelList);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--echo-agent") return echo_agent();
  transport_figures();
  ModelsCache cache(std::chrono::seconds(120));
  cache.cache_models("", model_list());
  auto rows = model_list();
  // A pass is a batch, so reading the clock between passes does not count.
  constexpr int kBatch = 1000;
  double cached = bench::seconds_per_pass([&] {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(cache.cached_models(""));
  });
  double copied = bench::seconds_per_pass([&] {
    for (int i = 0; i < kBatch; ++i) {
      auto copy = rows;
      benchmark::DoNotOptimize(copy);
    }
  });
  std::printf(
      "cached model-list lookup (%zu rows): %.0f ns; copying the rows alone %.0f ns; ratio %.2fx\n",
      rows.size(), cached * 1e9 / kBatch, copied * 1e9 / kBatch, cached / copied);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
