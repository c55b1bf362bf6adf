// bench-deps: nolm_records simdjson::simdjson
// Reads 100 MB of realistic session-log lines (mostly streaming deltas, some
// large tool results) through the agent event reader, and the same lines
// through a plain DOM parse and through simdjson's parser (the reference for
// how fast a parse of these lines can be; not used by the program), three
// rounds, and prints MB/s for each and the ratios as min / median / max.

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

// The time of each pass in each round.
std::vector<double> g_record_seconds;
std::vector<double> g_dom_seconds;
std::vector<double> g_simdjson_seconds;

template <class Pass>
void timed(std::vector<double>& spent_by_round, Pass&& pass) {
  auto start = std::chrono::steady_clock::now();
  pass();
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  spent_by_round.push_back(spent.count());
}

// The three passes take turns in each round, so that a change of load on a
// shared machine falls on all of them alike.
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
}
BENCHMARK(BM_Rounds)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// A figure of each round, from two series of times taken in the same rounds.
std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b,
                              double (*f)(double, double)) {
  std::vector<double> out;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) out.push_back(f(a[k], b[k]));
  return out;
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const double mb = static_cast<double>(total_bytes()) / 1e6;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("%zu lines, %.1f MB, %zu rounds (min / median / max)\n", lines().size(), mb,
              g_record_seconds.size());
  if (g_record_seconds.empty()) return 0;
  auto rate = [&](const std::vector<double>& seconds) {
    std::vector<double> out;
    for (double s : seconds) out.push_back(mb / s);
    return spread(out);
  };
  const Spread record = rate(g_record_seconds);
  const Spread dom = rate(g_dom_seconds);
  const Spread simd = rate(g_simdjson_seconds);
  std::printf("record layer: %.0f / %.0f / %.0f MB/s\n", record.min, record.median, record.max);
  std::printf("DOM parse:    %.0f / %.0f / %.0f MB/s\n", dom.min, dom.median, dom.max);
  std::printf("simdjson:     %.0f / %.0f / %.0f MB/s\n", simd.min, simd.median, simd.max);
  const Spread over_dom =
      spread(per_round(g_dom_seconds, g_record_seconds, [](double d, double r) { return d / r; }));
  std::printf("record layer is %.2f / %.2f / %.2fx the speed of the DOM parse (goal 4x)\n",
              over_dom.min, over_dom.median, over_dom.max);
  const Spread behind = spread(
      per_round(g_record_seconds, g_simdjson_seconds, [](double r, double s) { return r / s; }));
  std::printf("record layer takes %.2f / %.2f / %.2fx simdjson's time (goal 1.5x)\n", behind.min,
              behind.median, behind.max);
  return 0;
}
