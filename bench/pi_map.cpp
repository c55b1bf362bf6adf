// bench-deps: nolm_pi
// Reads and maps a 100,000-line pi RPC stream (lines recorded from the real
// pi 0.73.1, its message_update lines repeated so that most lines are
// streaming updates, as a long answer gives) through the reply routing, the
// event records and the event mapping, and reads the same lines with a plain
// DOM parse as the baseline; prints lines per second and heap allocations
// per line for both. Allocations are counted by the replaced operator new (alloc_count.h).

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

#include "harness/pi/mapper.h"
#include "harness/pi/rpc.h"
#include "runtime/runtime.h"

namespace bench {

using namespace nolm::pi;

constexpr size_t kLines = 100'000;
// Each recorded update stands for this many, as a long answer streams them.
constexpr int kUpdateRepeat = 40;

bool is_update(const std::string& line) { return line.starts_with(R"({"type":"message_update")"); }

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    // The recording sits in the source tree, beside the tests that use it.
    const std::string here = __FILE__;
    const std::string root = here.substr(0, here.rfind("/bench/"));
    std::ifstream in(root + "/tests/pi/recorded/pi_rpc.jsonl");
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
        for (int k = 0; k < (is_update(line) ? kUpdateRepeat : 1) && out.size() < kLines; ++k)
          out.push_back(line);
      }
    }
    return out;
  }();
  return all;
}

// A client whose input goes to `cat`: replies find no waiting command.
PiRpc& client() {
  static PiRpc* c = [] {
    nolm::runtime::Command command;
    command.argv = {"cat"};
    command.env = nolm::runtime::Environment::current();
    command.std_in = nolm::runtime::Stdio::piped();
    command.std_out = nolm::runtime::Stdio::null();
    auto& rt = nolm::runtime::Runtime::global();
    static auto child = nolm::runtime::ChildProcess::spawn(rt.executor(), command);
    if (!child) std::exit(1);
    return new PiRpc(PiRpc::start(rt.executor(), std::move(*child->take_stdin())));
  }();
  return *c;
}

size_t events_made = 0;

// One pass: every line routed and, when it is no reply, read and mapped with
// a fresh state, as one pi process's output reader does.
void map_pass() {
  PiMapState state{"s1", std::make_shared<std::atomic<uint64_t>>(0),
                   std::make_shared<std::atomic<uint64_t>>(128000)};
  size_t made = 0;
  for (const auto& line : lines()) {
    auto routed = client().route_response(line);
    if (!std::holds_alternative<route::Other>(routed)) continue;
    auto event = read_pi_event(line);
    if (!event || std::holds_alternative<event::Unknown>(*event)) {
      std::fprintf(stderr, "read failed: %s\n", line.substr(0, 120).c_str());
      std::exit(1);
    }
    auto events = map_pi_event(*event, state);
    made += events.size();
    benchmark::DoNotOptimize(events);
  }
  events_made = made;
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

void BM_RouteReadAndMap(benchmark::State& state) {
  for (auto _ : state) map_pass();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_RouteReadAndMap)->Unit(benchmark::kMillisecond);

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
  size_t updates = 0;
  for (const auto& l : lines()) updates += is_update(l);
  std::printf("%zu lines, %zu of them message_update; %zu agent events made\n", lines().size(),
              updates, events_made);
  std::printf("route, read and map: %.0f lines/s, %.1f allocations/line\n", n / map_seconds,
              map_allocs);
  std::printf("DOM parse:           %.0f lines/s, %.1f allocations/line\n", n / dom_seconds,
              dom_allocs);
  std::printf("the mapping runs at %.2fx the DOM parse's speed with %.2fx its allocations\n",
              dom_seconds / map_seconds, map_allocs / dom_allocs);
  return 0;
}
