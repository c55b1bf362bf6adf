// bench-deps: nolm_records simdjson::simdjson
// Reads 100 MB of realistic session-log lines (mostly streaming deltas, some
// large tool results) through the agent event reader, and the same lines
// through a plain DOM parse and through simdjson's parser (the reference for
// how fast a parse of these lines can be; not used by the program), and
// prints MB/s for each and the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "records/agent_event.h"

namespace bench {

using namespace nolm::records;

constexpr size_t kTargetBytes = 100'000'000;

class Maker {
 public:
  std::string words(size_t n) {
    static const char* const kWords[] = {
        "the ",   "agent ",  "reads ", "files ",       "and ",         "writes ",   "tests ",
        "for ",   "every ",  "case ",  "\"quoted\" ",  "caf\xc3\xa9 ", "\\path\\ ", "line\n",
        "tab\t ", "return ", "0; ",    "std::vector ", "{ ",           "} "};
    std::string s;
    for (size_t k = 0; k < n; ++k) s += kWords[rng_() % std::size(kWords)];
    return s;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  std::mt19937 rng_{20261219};
};

AgentEventPayload payload_for(Maker& m, uint64_t i) {
  const BlockRef block{"msg_01" + std::to_string(i / 40), static_cast<uint32_t>(i % 3)};
  const uint32_t roll = m.below(1000);
  if (roll < 780) return TextDelta{block, m.words(1 + m.below(6))};
  if (roll < 860) return InputDelta{block, "{\\\"command\\\": \\\"" + m.words(2) + "\\\""};
  if (roll < 885)
    return BlockStart{block, block_type::ToolUse{"toolu_" + std::to_string(i), "Bash"}};
  if (roll < 910) return BlockStop{block};
  if (roll < 940) return AssistantText{block, m.words(40 + m.below(80))};
  if (roll < 955) {
    ToolCallStarted s{
        .call_id = "toolu_" + std::to_string(i), .name = "Bash", .tool_type = ToolType::Shell};
    s.input = {{"command", m.words(4)}, {"timeout", 120000}};
    return s;
  }
  if (roll < 975) {
    ToolCallCompleted done{.call_id = "toolu_" + std::to_string(i)};
    // Large results: a few kilobytes to some tens of kilobytes.
    done.result.text = m.words(500 + m.below(6000));
    done.result.exit_code = 0;
    done.result.duration_ms = 1200;
    return done;
  }
  if (roll < 985) {
    Usage u;
    u.input_tokens = 1200 + i;
    u.output_tokens = 300;
    u.cost_usd = 0.0123;
    u.context_window = ContextWindow{50000, 200000};
    u.model = "opus";
    return u;
  }
  if (roll < 993) return UserMessage{.text = m.words(30), .queued = true, .cwd = "/w/app"};
  TurnCompleted t{.status = TurnStatus::Success,
                  .stop_reason = "end_turn",
                  .final_text = m.words(20),
                  .duration_ms = 8123};
  return t;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    Maker m;
    std::vector<std::string> out;
    size_t bytes = 0;
    for (uint64_t i = 0; bytes < kTargetBytes; ++i) {
      AgentEvent e;
      e.id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
      e.session_id = "0193f1c2-0000-7000-8000-000000000001";
      e.harness = HarnessKind::Kind::ClaudeCode;
      e.seq = i;
      e.ts = "2026-12-19T06:30:12.345Z";
      e.turn_id = "turn-" + std::to_string(i / 500);
      e.payload = payload_for(m, i);
      out.push_back(write_agent_event(e));
      bytes += out.back().size() + 1;
    }
    return out;
  }();
  return all;
}

size_t total_bytes() {
  size_t n = 0;
  for (const auto& l : lines()) n += l.size() + 1;
  return n;
}

// Best time of one pass over all lines, kept for the summary.
double g_record_seconds = 0;
double g_dom_seconds = 0;
double g_simdjson_seconds = 0;

template <class Pass>
void timed(double& best, Pass&& pass) {
  auto start = std::chrono::steady_clock::now();
  pass();
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (best == 0 || spent.count() < best) best = spent.count();
}

// The three passes take turns in each round, so that a change of load on a
// shared machine falls on all of them alike; the best of each is kept.
void BM_Rounds(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    timed(g_record_seconds, [&] {
      for (const auto& line : lines()) {
        auto e = read_agent_event(line);
        if (!e) state.SkipWithError(e.error().c_str());
        benchmark::DoNotOptimize(e);
      }
    });
    timed(g_dom_seconds, [] {
      for (const auto& line : lines()) {
        auto j = nlohmann::json::parse(line);
        benchmark::DoNotOptimize(j);
      }
    });
    // Each line parsed whole into simdjson's DOM, its strings unescaped, as
    // the record layer's are.
    timed(g_simdjson_seconds, [&] {
      for (const auto& line : lines()) {
        auto doc = parser.parse(line);
        if (doc.error()) state.SkipWithError(simdjson::error_message(doc.error()));
        benchmark::DoNotOptimize(doc);
      }
    });
  }
  const double mb = static_cast<double>(total_bytes()) / 1e6;
  state.counters["record_MBps"] = mb / g_record_seconds;
  state.counters["dom_MBps"] = mb / g_dom_seconds;
  state.counters["simdjson_MBps"] = mb / g_simdjson_seconds;
}
BENCHMARK(BM_Rounds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const double mb = static_cast<double>(total_bytes()) / 1e6;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("%zu lines, %.1f MB\n", lines().size(), mb);
  if (g_record_seconds > 0) std::printf("record layer: %.0f MB/s\n", mb / g_record_seconds);
  if (g_dom_seconds > 0) std::printf("DOM parse:    %.0f MB/s\n", mb / g_dom_seconds);
  if (g_simdjson_seconds > 0) std::printf("simdjson:     %.0f MB/s\n", mb / g_simdjson_seconds);
  if (g_record_seconds > 0 && g_dom_seconds > 0) {
    std::printf("record layer is %.2fx the speed of the DOM parse (goal 4x)\n",
                g_dom_seconds / g_record_seconds);
  }
  if (g_record_seconds > 0 && g_simdjson_seconds > 0) {
    std::printf("record layer is %.2fx the speed of simdjson (simdjson %.2fx the record layer)\n",
                g_simdjson_seconds / g_record_seconds, g_record_seconds / g_simdjson_seconds);
  }
  return 0;
}
