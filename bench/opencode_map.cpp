// bench-deps: nolm_opencode
// Reads and maps a 100,000-line OpenCode session/update stream (lines
// recorded from the real program, its reply chunks repeated so that most
// lines are chunks) through the line classification, the strict update
// records and the event mapping, and reads the same lines with a plain DOM
// parse as the baseline; prints lines per second and heap allocations per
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

#include "harness/codex/rpc.h"
#include "harness/opencode/mapper.h"
#include "harness/opencode/output.h"
#include "runtime/runtime.h"

namespace bench {

using namespace nolm::opencode;

constexpr size_t kLines = 100'000;
// Each recorded chunk stands for this many, as a long answer streams them.
constexpr int kChunkRepeat = 40;

bool is_chunk(const std::string& line) {
  return line.find(R"("sessionUpdate":"agent_message_chunk")") != std::string::npos;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    const std::string here = __FILE__;
    const std::string root = here.substr(0, here.rfind("/bench/"));
    std::ifstream in(root + "/tests/opencode/recorded/session_updates.jsonl");
    std::vector<std::string> recorded;
    for (std::string line; std::getline(in, line);)
      if (line.find(R"("method":"session/update")") != std::string::npos) recorded.push_back(line);
    if (recorded.empty()) {
      std::fprintf(stderr, "no recorded lines\n");
      std::exit(1);
    }
    std::vector<std::string> out;
    out.reserve(kLines);
    while (out.size() < kLines) {
      for (const auto& line : recorded) {
        for (int k = 0; k < (is_chunk(line) ? kChunkRepeat : 1) && out.size() < kLines; ++k)
          out.push_back(line);
      }
    }
    return out;
  }();
  return all;
}

// A client whose input goes to `cat`.
nolm::codex::RpcClient& client() {
  static nolm::codex::RpcClient* c = [] {
    nolm::runtime::Command command;
    command.argv = {"cat"};
    command.env = nolm::runtime::Environment::current();
    command.std_in = nolm::runtime::Stdio::piped();
    command.std_out = nolm::runtime::Stdio::null();
    auto& rt = nolm::runtime::Runtime::global();
    static auto child = nolm::runtime::ChildProcess::spawn(rt.executor(), command);
    if (!child) std::exit(1);
    return new nolm::codex::RpcClient(
        nolm::codex::RpcClient::start(rt.executor(), std::move(*child->take_stdin())));
  }();
  return *c;
}

// One pass as one OpenCode's output reader makes it: every line classified,
// each update read strictly from its text and mapped by a fresh mapper.
void map_pass() {
  auto mapper = new_opencode_mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  for (const auto& line : lines()) {
    auto classified = nolm::codex::parse_rpc_line(client(), line);
    if (!std::holds_alternative<nolm::codex::rpc_line::Notification>(classified)) continue;
    auto read = read_update_line(line);
    if (!read) {
      std::fprintf(stderr, "read failed: %s\n", read.error().c_str());
      std::exit(1);
    }
    auto events = map_opencode_input(mapper, input::Update{std::move(read->update)});
    benchmark::DoNotOptimize(events);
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
  size_t chunks = 0;
  for (const auto& l : lines()) chunks += is_chunk(l);
  std::printf("%zu session/update lines, %zu of them reply chunks\n", lines().size(), chunks);
  std::printf("classify, read and map: %.0f lines/s, %.1f allocations/line\n", n / map_seconds,
              map_allocs);
  std::printf("DOM parse:              %.0f lines/s, %.1f allocations/line\n", n / dom_seconds,
              dom_allocs);
  std::printf("the mapping runs at %.2fx the DOM parse's speed with %.2fx its allocations\n",
              dom_seconds / map_seconds, map_allocs / dom_allocs);
  return 0;
}
