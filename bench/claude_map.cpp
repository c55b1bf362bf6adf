// bench-deps: nolm_claude_code
// Maps a 100,000-line Claude Code stream (lines recorded from the real
// program, its streamed deltas repeated so that most lines are deltas) through
// the line reader and the event mapping, and reads the same lines with a plain
// DOM parse as the baseline; prints lines per second and heap allocations per
// line for both. Allocations are counted by the replaced operator new (alloc_count.h).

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

#include "harness/claude_code/mapper.h"
#include "harness/claude_code/records.h"

namespace bench {

using namespace nolm::claude_code;

constexpr size_t kLines = 100'000;
// Each recorded delta stands for this many, as a long answer streams them.
constexpr int kDeltaRepeat = 40;

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    // The recording sits in the source tree, beside the tests that use it.
    const std::string here = __FILE__;
    const std::string root = here.substr(0, here.rfind("/bench/"));
    std::ifstream in(root + "/tests/claude_code/recorded/session.jsonl");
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
        const bool delta = line.find(R"("type":"content_block_delta")") != std::string::npos;
        for (int k = 0; k < (delta ? kDeltaRepeat : 1) && out.size() < kLines; ++k)
          out.push_back(line);
      }
    }
    return out;
  }();
  return all;
}

size_t delta_lines() {
  size_t n = 0;
  for (const auto& l : lines()) n += l.find(R"("type":"content_block_delta")") != std::string::npos;
  return n;
}

// One pass: every line read and mapped by a fresh mapping state, as one
// agent process's output task does.
void map_pass() {
  ClaudeMapState state(std::make_shared<std::atomic<uint64_t>>(0),
                       std::make_shared<PendingPermissions>());
  for (const auto& line : lines()) {
    auto event = read_claude_event(line);
    if (!event) {
      std::fprintf(stderr, "read failed: %s\n", event.error().c_str());
      std::exit(1);
    }
    auto mapped = map_claude_event(state, std::move(*event));
    if (!mapped) {
      std::fprintf(stderr, "map failed: %s\n", mapped.error().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(mapped);
  }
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

void BM_ReadAndMap(benchmark::State& state) {
  for (auto _ : state) map_pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ReadAndMap)->Unit(benchmark::kMillisecond);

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
  std::printf("%zu lines, %zu of them deltas\n", lines().size(), delta_lines());
  std::printf("read and map: %.0f lines/s, %.1f allocations/line\n", n / map_seconds, map_allocs);
  std::printf("DOM parse:    %.0f lines/s, %.1f allocations/line\n", n / dom_seconds, dom_allocs);
  std::printf("read and map runs at %.2fx the DOM parse's speed with %.2fx its allocations\n",
              dom_seconds / map_seconds, map_allocs / dom_allocs);
  return 0;
}
