// bench-deps: nolm_fx
// Maps a 100,000-line fx stream (a turn recorded from the fake fx, its
// message chunks repeated so that most lines are chunks) the way the output
// reader does once the conversation is open: the prompt-reply check, line
// classification, the strict update record and the event mapping; reads the
// same lines with a plain DOM parse as the baseline; prints updates per
// second and heap allocations per line for both. Allocations are counted by
// the replaced operator new (alloc_count.h).

#include <benchmark/benchmark.h>

#include "alloc_count.h"
#include "timing.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness/codex/rpc.h"
#include "harness/fx/mapper.h"
#include "harness/fx/reader.h"
#include "harness/fx/records.h"
#include "harness/fx/session.h"
#include "runtime/runtime.h"

namespace bench {

using namespace nolm::fx;

constexpr size_t kLines = 100'000;
// Each recorded chunk stands for this many, as a long answer streams them.
constexpr int kChunkRepeat = 200;

bool is_update(const std::string& line) {
  return line.find(R"("method": "session/update")") != std::string::npos;
}
bool is_chunk(const std::string& line) {
  return line.find(R"("sessionUpdate": "agent_message_chunk")") != std::string::npos;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    // The recording sits in the source tree, beside the tests that use it.
    const std::string here = __FILE__;
    const std::string root = here.substr(0, here.rfind("/bench/"));
    std::ifstream in(root + "/tests/fx/recorded/turn.jsonl");
    std::vector<std::string> recorded;
    for (std::string line; std::getline(in, line);)
      if (is_update(line)) recorded.push_back(line);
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

// A session whose client writes into `cat`: replies find no waiting request.
FxSession& session() {
  static FxSession* s = [] {
    nolm::runtime::Command command;
    command.argv = {"cat"};
    command.env = nolm::runtime::Environment::current();
    command.std_in = nolm::runtime::Stdio::piped();
    command.std_out = nolm::runtime::Stdio::null();
    auto& rt = nolm::runtime::Runtime::global();
    static auto child = nolm::runtime::ChildProcess::spawn(rt.executor(), command);
    if (!child) std::exit(1);
    auto* made = new FxSession(
        "fx-conv-1", nolm::codex::RpcClient::start(rt.executor(), std::move(*child->take_stdin())));
    made->prompt_id.set(3);  // the turn's prompt is in flight
    return made;
  }();
  return *s;
}

size_t updates = 0;

// One pass: every line through the reader's steps, mapped by a fresh mapper
// as one fx's output reader does.
void map_pass() {
  FxMapper mapper = new_fx_mapper("s1", std::make_shared<std::atomic<uint64_t>>(0));
  size_t seen = 0;
  for (const auto& line : lines()) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (check_prompt_reply(parsed, session())) {
      std::fprintf(stderr, "a reply: %s\n", line.c_str());
      std::exit(1);
    }
    auto classified = nolm::codex::route_rpc_value(session().rpc, std::move(parsed));
    auto* note = std::get_if<nolm::codex::rpc_line::Notification>(&classified);
    if (!note || note->method != "session/update") continue;
    auto read = read_update_line(line);
    if (!read) {
      std::fprintf(stderr, "%s: %s\n", read.error().c_str(), line.c_str());
      std::exit(1);
    }
    ++seen;
    FxInput in = input::Update{std::move(read->update)};
    auto events = map_fx_input(mapper, in);
    benchmark::DoNotOptimize(events);
  }
  updates = seen;
}

void dom_pass() {
  for (const auto& line : lines()) {
    auto j = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(j);
  }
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
  const double map_allocs = allocations_per(map_pass, lines().size());
  const double dom_allocs = allocations_per(dom_pass, lines().size());
  size_t chunks = 0;
  for (const auto& l : lines()) chunks += is_chunk(l);
  std::printf("%zu lines, %zu updates, %zu of them message chunks\n", lines().size(), updates,
              chunks);
  std::printf("check, classify, read and map: %.0f updates/s, %.1f allocations/line\n",
              static_cast<double>(updates) / map_seconds, map_allocs);
  std::printf("DOM parse:                     %.0f lines/s, %.1f allocations/line\n",
              n / dom_seconds, dom_allocs);
  std::printf("the mapping runs at %.2fx the DOM parse's speed with %.2fx its allocations\n",
              dom_seconds / map_seconds, map_allocs / dom_allocs);
  return 0;
}
