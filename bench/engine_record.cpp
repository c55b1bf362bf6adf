// bench-deps: nolm_engine
// Recording an agent's output: 100,000 stream-json lines of a recorded turn
// stream go through the line mapping, numbering, secret masking, the append
// to the session log and the event sink. Google Benchmark times batches of
// them beside plain appends; then the whole stream prints lines per second
// and the p50/p99 latency from line read to sink, for recording alone, for
// the whole agent-event handler (turn state, and at each of the stream's
// 2,000 turn ends the folder snapshot and follow-ups), and for appending the
// same lines to a file with no processing. Runs in a temporary data
// directory removed at the end.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/agent_events.h"
#include "engine/claude_output.h"
#include "engine/recording.h"
#include "events/event_sink.h"
#include "runtime/runtime.h"
#include "secrets/secret_masking.h"
#include "store/data_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kLines = 100000;

std::vector<std::string> recorded_stream() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (size_t i = 0; i < kLines; ++i) {
    nlohmann::json line;
    if (i % 50 == 49) {
      line = {{"type", "result"},
              {"subtype", "success"},
              {"is_error", false},
              {"result", "done with step " + std::to_string(i)}};
    } else {
      line = {{"type", "assistant"},
              {"message",
               {{"role", "assistant"},
                {"content",
                 {{{"type", "text"},
                   {"text", "Working on step " + std::to_string(i) +
                                ": reading the file and checking the tests."}}}}}}};
    }
    lines.push_back(line.dump());
  }
  return lines;
}

struct Figures {
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Figures summarise(std::vector<double>& latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  return {seconds, latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

// Recording alone (number, mask, append, show), or the whole handler of an
// agent's event, which adds the turn state and a turn end's follow-ups.
enum class Road { Recording, Handler };

boost::asio::awaitable<void> push_line(const std::string& line, Road road,
                                       const nolm::engine::AgentContext& context) {
  auto& sink = nolm::events::EventSink::global();
  auto mapped = nolm::engine::map_claude_line(line);
  if (!mapped || !*mapped) co_return;
  auto event = nolm::records::new_agent_event(context.session_id, context.harness, 0, std::nullopt,
                                              std::nullopt, std::move(**mapped));
  if (road == Road::Recording) {
    auto recorded =
        co_await nolm::engine::record_numbered(context.next_seq, std::move(event), sink);
    if (!recorded) std::fprintf(stderr, "record failed: %s\n", recorded.error().c_str());
  } else {
    co_await nolm::engine::handle_agent_event(std::move(event), context, sink, true);
  }
}

boost::asio::awaitable<Figures> push_all(const std::vector<std::string>& lines, Road road,
                                         const nolm::engine::AgentContext& context) {
  std::vector<double> latencies;
  latencies.reserve(lines.size());
  auto start = Clock::now();
  for (const auto& line : lines) {
    auto read_at = Clock::now();
    co_await push_line(line, road, context);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - read_at).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return summarise(latencies, seconds);
}

Figures plain_appends(const std::vector<std::string>& lines, const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<double> latencies;
  latencies.reserve(lines.size());
  auto start = Clock::now();
  for (const auto& line : lines) {
    auto read_at = Clock::now();
    std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) < 0) std::perror("write");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - read_at).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return summarise(latencies, seconds);
}

nolm::engine::AgentContext bench_context(const std::string& session_id) {
  auto agent = nolm::engine::new_running_agent(nolm::records::HarnessKind::Kind::ClaudeCode,
                                               session_id, nolm::engine::CodexLink{}, 0);
  return nolm::engine::agent_context(agent, std::getenv("NOLM_HOME"));
}

constexpr size_t kBatch = 1000;

boost::asio::awaitable<void> record_batch(const std::vector<std::string>& lines, size_t first,
                                          const nolm::engine::AgentContext& context) {
  for (size_t i = first; i < first + kBatch; ++i) {
    co_await push_line(lines[i % lines.size()], Road::Recording, context);
  }
}

// 1000 lines per iteration through recording, timed by the clock (the
// recording runs on the runtime's threads, not this one).
void BM_RecordLines(benchmark::State& state) {
  auto lines = recorded_stream();
  auto context = bench_context("gbench-session");
  size_t first = 0;
  for (auto _ : state) {
    nolm::runtime::block_on(record_batch(lines, first, context));
    first += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_RecordLines)->Iterations(50)->UseRealTime();

// The same 1000 lines appended to a file as they are.
void BM_PlainAppends(benchmark::State& state) {
  auto lines = recorded_stream();
  auto path = fs::path(std::getenv("NOLM_HOME")) / "gbench-plain.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  size_t first = 0;
  for (auto _ : state) {
    for (size_t i = first; i < first + kBatch; ++i) {
      std::string out = lines[i % lines.size()] + "\n";
      if (::write(fd, out.data(), out.size()) < 0) state.SkipWithError("write failed");
    }
    first += kBatch;
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_PlainAppends)->Iterations(50)->UseRealTime();

void print(const char* what, size_t count, const Figures& f) {
  std::printf("  %-14s %9.0f lines/s  p50 %7.1f us  p99 %7.1f us\n", what, count / f.seconds,
              f.p50_us, f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/nolm-bench-engine-XXXXXX";
  const char* home = ::mkdtemp(pattern);
  if (!home) return 1;
  ::setenv("NOLM_HOME", home, 1);
  nolm::store::forget_data_dir_for_tests();
  nolm::secrets::remember_secret_value("bench-secret-value-0123");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  auto lines = recorded_stream();
  auto recording =
      nolm::runtime::block_on(push_all(lines, Road::Recording, bench_context("bench-recording")));
  auto handler =
      nolm::runtime::block_on(push_all(lines, Road::Handler, bench_context("bench-handler")));
  auto plain = plain_appends(lines, fs::path(home) / "plain.jsonl");

  std::printf("%zu agent lines, from line read to sink\n", lines.size());
  print("recording:", lines.size(), recording);
  print("whole handler:", lines.size(), handler);
  print("plain append:", lines.size(), plain);
  std::printf("  recording / plain time: %.1fx\n", recording.seconds / plain.seconds);
  fs::remove_all(home);
  return 0;
}
