// bench-deps: nolm_json
// Reads a few thousand realistic agent-event lines through the record layer
// and through a plain DOM parse of the same bytes, and prints the ratio.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace bench {

// Times two ways of reading the same generated JSON lines, first under Google Benchmark and then
// in separate passes that give the printed ratio. The structs nest to form one event, and a macro
// line after each ties its members to JSON keys, inner records before the ones that hold them.
// make_lines writes events through these same descriptions, so the record reader gets back what it
// wrote. lines() hands one shared set of strings to both readers and to total_bytes(), which keeps
// their throughput figures comparable.
struct Block {
  std::string messageId;
  uint64_t index = 0;
};
NOLM_JSON_RECORD(Block, "Block", field("messageId", &Block::messageId),
                 field("index", &Block::index))

struct Delta {
  std::string delta;
  Block block;
  std::string text;
};
NOLM_JSON_RECORD(Delta, "Delta", field("delta", &Delta::delta), field("block", &Delta::block),
                 field("text", &Delta::text))

struct Text {
  std::string text;
  std::optional<Block> block;
};
NOLM_JSON_RECORD(Text, "Text", field("text", &Text::text), field("block", &Text::block))

struct ToolResult {
  std::string text;
  bool isError = false;
};
NOLM_JSON_RECORD(ToolResult, "ToolResult", field("text", &ToolResult::text),
                 field("isError", &ToolResult::isError, nolm::json::kDefault))

struct ToolDone {
  std::string callId;
  ToolResult result;
};
NOLM_JSON_RECORD(ToolDone, "ToolDone", field("callId", &ToolDone::callId),
                 field("result", &ToolDone::result))

using Payload = std::variant<Delta, Text, ToolDone>;
// The tags pair with the variant's alternatives by position, so both lists must change together:
// Text, the second, goes with "assistant_text".
NOLM_JSON_UNION(Payload,
                (UnionDesc<Payload, 3>{.name = "Payload",
                                       .tag_key = "type",
                                       .tags = {"delta", "assistant_text", "tool_call_completed"}}))

struct Subagent {
  std::string id;
  std::optional<std::string> label;
};
NOLM_JSON_RECORD(Subagent, "Subagent", field("id", &Subagent::id), field("label", &Subagent::label))

struct Event {
  std::string id;
  std::string sessionId;
  std::string harness;
  uint64_t seq = 0;
  std::string ts;
  std::optional<std::string> turnId;
  std::optional<Subagent> subagent;
  Payload payload;
};
NOLM_JSON_RECORD(Event, "Event", field("id", &Event::id), field("sessionId", &Event::sessionId),
                 field("harness", &Event::harness), field("seq", &Event::seq),
                 field("ts", &Event::ts), field("turnId", &Event::turnId),
                 field("subagent", &Event::subagent), field("payload", &Event::payload))

std::vector<std::string> make_lines(size_t count) {
  // The fixed seed gives the same lines on each run, since the standard fixes mt19937's output and
  // a plain % is used in place of a library distribution.
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  lines.reserve(count);
  // Three of the ten words hold quotes, a two-byte UTF-8 letter or backslashes, so the readers
  // must also handle escapes and non-ASCII bytes.
  const std::string words[] = {"the ",    "agent ", "reads ",      "files ",       "and ",
                               "writes ", "tests ", "\"quoted\" ", "caf\xc3\xa9 ", "\\path\\ "};
  for (size_t i = 0; i < count; ++i) {
    Event e;
    // The large base keeps the last group at twelve digits: i = 5 ends in 100000000005.
    e.id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
    e.sessionId = "0193f1c2-0000-7000-8000-000000000001";
    e.harness = "claude_code";
    e.seq = i;
    e.ts = "2026-12-19T06:30:12.345Z";
    e.turnId = "turn-" + std::to_string(i / 50);
    // Of the 20 values, 0 to 15 make a Delta (80%), 16 to 18 a Text (15%) and 19 a ToolDone (5%),
    // so short lines are frequent and very long ones rare.
    int kind = static_cast<int>(rng() % 20);
    auto text = [&](size_t n) {
      std::string s;
      for (size_t k = 0; k < n; ++k) s += words[rng() % std::size(words)];
      return s;
    };
    if (kind < 16) {
      // Indexes 0 to 29 carry msg_0 and 30 to 59 msg_1. The text is four words, against 60 and 600
      // below.
      e.payload = Delta{"text", Block{"msg_" + std::to_string(i / 30), i % 3}, text(4)};
    } else if (kind < 19) {
      e.payload = Text{text(60), Block{"msg_1", 0}};
    } else {
      e.payload = ToolDone{"toolu_" + std::to_string(i), ToolResult{text(600), false}};
    }
    lines.push_back(nolm::json::to_string(e));
  }
  return lines;
}

// Built on the first call and kept until the program ends, so later calls return the same 5,000
// strings without a copy.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = make_lines(5000);
  return all;
}

size_t total_bytes() {
  size_t n = 0;
  for (const auto& l : lines()) n += l.size();
  return n;
}

void BM_RecordLayer(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : lines()) {
      auto e = nolm::json::from_str<Event>(line);
      if (!e) state.SkipWithError(e.error().to_string().c_str());
      benchmark::DoNotOptimize(e);
    }
  }
  // Set after the loop, when the iteration count is final: 10 iterations over 1,000,000 bytes
  // count as 10,000,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_RecordLayer);

void BM_DomParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : lines()) {
      // parse throws on malformed text, so there is no error result to test as in BM_RecordLayer.
      auto j = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_DomParse);

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  using namespace bench;
  double record = seconds_per_pass([] {
    for (const auto& line : lines()) benchmark::DoNotOptimize(nolm::json::from_str<Event>(line));
  });
  double dom = seconds_per_pass([] {
    for (const auto& line : lines()) benchmark::DoNotOptimize(nlohmann::json::parse(line));
  });
  double mb = static_cast<double>(total_bytes()) / 1e6;
  std::printf("%zu lines, %.1f MB\n", lines().size(), mb);
  std::printf("record layer: %.0f MB/s\n", mb / record);
  std::printf("DOM parse:    %.0f MB/s\n", mb / dom);
  // Times are divided the other way round from speeds: 0.03 s for the DOM and 0.01 s for the
  // records print 3.00x.
  std::printf("record layer is %.2fx the speed of the DOM parse\n", dom / record);
  return 0;
}
