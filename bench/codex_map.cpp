// bench-deps: nolm_codex
// Maps a 100,000-line Codex app-server stream (lines recorded from the real
// program, its streamed deltas repeated so that most lines are deltas)
// through the line classification, the notification records and the event
// mapping, and reads the same lines with a plain DOM parse as the baseline;
// prints notifications per second and heap allocations per line for both.
// Allocations are counted by the replaced operator new (alloc_count.h).

#include <benchmark/benchmark.h>

#include "alloc_count.h"
#include "timing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "harness/codex/mapper.h"
#include "harness/codex/rpc.h"
#include "runtime/runtime.h"

namespace bench {

using namespace nolm::codex;

constexpr size_t kLines = 100'000;
// Each recorded delta stands for this many, as a long answer streams them.
constexpr int kDeltaRepeat = 40;

bool is_delta(const std::string& line) {
  return line.find(R"("method":"item/agentMessage/delta")") != std::string::npos;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    // The recording sits in the source tree, beside the tests that use it.
    const std::string here = __FILE__;
    const std::string root = here.substr(0, here.rfind("/bench/"));
    std::ifstream in(root + "/tests/codex/recorded/app_server.jsonl");
    std::vector<std::string> recorded;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) recorded.push_back(line);
    if (recorded.empty()) {
      std::fprintf(stderr, "no recorded lines\n");
      std::exit(1);
    }
    std::vector<std::string> out;
    out.reserve(kLines);
    while (out.size() < kLines) {
      for (const auto& line : recorded) {
        for (int k = 0; k < (is_delta(line) ? kDeltaRepeat : 1) && out.size() < kLines; ++k)
          out.push_back(line);
      }
    }
    return out;
  }();
  return all;
}

// A client whose input goes to `cat`: replies find no waiting request.
RpcClient& client() {
  static RpcClient* c = [] {
    nolm::runtime::Command command;
    command.argv = {"cat"};
    command.env = nolm::runtime::Environment::current();
    command.std_in = nolm::runtime::Stdio::piped();
    command.std_out = nolm::runtime::Stdio::null();
    auto& rt = nolm::runtime::Runtime::global();
    static auto child = nolm::runtime::ChildProcess::spawn(rt.executor(), command);
    if (!child) std::exit(1);
    return new RpcClient(RpcClient::start(rt.executor(), std::move(*child->take_stdin())));
  }();
  return *c;
}

size_t notifications = 0;

// One pass: every line classified and, when it is a notification, read and
// mapped by a fresh mapper, as one app server's output task does.
void map_pass() {
  CodexMapper mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  size_t seen = 0;
  for (const auto& line : lines()) {
    auto classified = parse_rpc_line(client(), line);
    auto* note = std::get_if<rpc_line::Notification>(&classified);
    if (!note) continue;
    ++seen;
    auto parsed = parse_notification(note->method, note->params);
    if (!parsed) {
      std::fprintf(stderr, "map failed: %s\n", parsed.error().c_str());
      std::exit(1);
    }
    auto events = mapper.map_notification(std::move(*parsed));
    benchmark::DoNotOptimize(events);
  }
  notifications = seen;
}

void dom_pass() {
  for (const auto& line : lines()) {
    auto j = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(j);
  }
}

template <class F>
double allocations_per_line(F&& pass) {
  return allocations_per(pass, lines().size());
}

void BM_ClassifyReadAndMap(benchmark::State& state) {
  for (auto _ : state) map_pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ClassifyReadAndMap)->Unit(benchmark::kMillisecond);

void BM_DomParse(benchmark::State& state) {
  for (auto _ : state) dom_pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double n = static_cast<double>(lines().size());
  const double map_seconds = seconds_per_pass(map_pass);
  const double dom_seconds = seconds_per_pass(dom_pass);
  const double map_allocs = allocations_per_line(map_pass);
  const double dom_allocs = allocations_per_line(dom_pass);
  size_t deltas = 0;
  for (const auto& l : lines()) deltas += is_delta(l);
  std::printf("%zu lines, %zu notifications, %zu of them deltas\n", lines().size(), notifications,
              deltas);
  std::printf("classify, read and map: %.0f notifications/s, %.1f allocations/line\n",
              static_cast<double>(notifications) / map_seconds, map_allocs);
  std::printf("DOM parse:              %.0f lines/s, %.1f allocations/line\n", n / dom_seconds,
              dom_allocs);
  std::printf("the mapping runs at %.2fx the DOM parse's speed with %.2fx its allocations\n",
              dom_seconds / map_seconds, map_allocs / dom_allocs);
  return 0;
}
