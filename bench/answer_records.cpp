// bench-deps: nolm_dispatch nolm_store nolm_records
// Writing two large answers: a list_session_index_items answer of 10,000
// entries and a get_session_page answer of 64 turns, each beside a plain
// nlohmann dump of the same values already in memory.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/encode_answer.h"
#include "records/agent_event.h"
#include "records/session_index_item.h"
#include "store/session_log_reader.h"

namespace bench {

using namespace nolm;

// Builds the list in memory with fixed times and counters instead of random values, so each run
// encodes the same entries. Branches and titles differ from entry to entry, while the paths repeat
// over 40 projects.
std::vector<records::SessionIndexItem> make_index() {
  std::vector<records::SessionIndexItem> list;
  for (int i = 0; i < 10'000; ++i) {
    records::SessionIndexItem e;
    // Starting at 100000000000 keeps the last group at 12 digits for every i, so all ids have the
    // same length.
    e.session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
    e.cwd = "/home/user/code/project-" + std::to_string(i % 40) + "/.claude/worktrees/amber-teal";
    e.project_path = "/home/user/code/project-" + std::to_string(i % 40);
    e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
    e.worktree_name = "amber-teal";
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    e.archived = i % 3 == 0;
    list.push_back(std::move(e));
  }
  return list;
}

// One turn as a log holds it: the message, thinking, a shell call and its
// result, the answer, and the turn's end with its usage.
const char* kTurn[] = {
    R"({"type":"user_message","text":"Please make the upload retry back off, and add a test for \"slow\" servers.","images":[]})",
    R"({"type":"reasoning","text":"The retry loop lives in upload.cpp; I should read it first and then the tests.","block":{"messageId":"m","index":0}})",
    R"({"type":"tool_call_started","callId":"c","name":"Bash","toolType":"shell","input":{"command":"grep -rn retry src/upload.cpp","description":"find the retries"}})",
    R"({"type":"tool_call_completed","callId":"c","result":{"text":"src/upload.cpp:41:  for (int attempt = 0; attempt < 5; ++attempt) {\nsrc/upload.cpp:57:    retry_after(attempt);","isError":false,"structured":null,"exitCode":0,"durationMs":12,"images":[]}})",
    R"({"type":"assistant_text","text":"The upload now waits 1, 2, 4 and 8 seconds between tries and gives up after five; the new test serves a slow endpoint on loopback.","block":{"messageId":"m","index":1}})",
    R"({"type":"turn_completed","status":"success","usage":{"inputTokens":12034,"outputTokens":812,"cachedInputTokens":10240,"cacheWriteTokens":0,"reasoningTokens":120,"totalTokens":12846,"costUsd":0.0421,"contextWindow":{"usedTokens":22274,"maxTokens":200000},"model":"claude-opus-4","perModel":[]}})",
};

// Builds 64 turns of the six payloads in kTurn, 384 events in all, with seq running from 1 to 384
// across the turns.
store::EventPage make_page() {
  store::EventPage page;
  uint64_t seq = 0;
  for (int turn = 0; turn < 64; ++turn) {
    for (const char* payload : kTurn) {
      ++seq;
      std::string line =
          R"({"id":"0193f1c2-7a10-7cc4-8a2b-)" + std::to_string(100000000000 + seq) +
          R"(","sessionId":"0193f1c2-7a10-7cc4-8a2b-000000000001","harness":"claude_code","seq":)" +
          std::to_string(seq) + R"(,"ts":"2026-12-19T06:30:12.345Z","turnId":"turn-)" +
          std::to_string(turn) + R"(","subagent":null,"payload":)" + payload + "}";
      // Each event goes through the log's own line parser, so the page holds parsed events and a
      // kTurn payload must stay readable by it. A line it rejects ends the program with the
      // reason, since a shorter page would change what is measured.
      auto event = records::read_agent_event(line);
      if (!event) {
        std::fprintf(stderr, "%s\n", event.error().c_str());
        std::abort();
      }
      page.events.push_back(std::move(*event));
    }
  }
  page.older_before = 1'048'576;
  return page;
}

// Members are initialised in the order they are declared, so index and page must stay above the
// JSON values and sizes made from them.
struct Fixture {
  std::vector<records::SessionIndexItem> index = make_index();
  store::EventPage page = make_page();
  nlohmann::json index_value = json::to_json(index);
  nlohmann::json page_value = json::to_json(page);
  size_t index_bytes = dispatch::encode_answer(index).text.size();
  size_t page_bytes = dispatch::encode_answer(page).text.size();
};

// The first call builds the data and later calls return the same object, so a timed pass pays only
// for the lookup.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// DoNotOptimize keeps the compiler from discarding an answer that nobody reads.
void ours_index() { benchmark::DoNotOptimize(dispatch::encode_answer(fixture().index)); }
void ours_page() { benchmark::DoNotOptimize(dispatch::encode_answer(fixture().page)); }
// The JSON tree is built beforehand in the fixture, so the dump is timed without the conversion
// from records, while encode_answer starts from the records themselves.
void dump_index() { benchmark::DoNotOptimize(fixture().index_value.dump()); }
void dump_page() { benchmark::DoNotOptimize(fixture().page_value.dump()); }

void BM_IndexAnswer(benchmark::State& state) {
  for (auto _ : state) ours_index();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().index_bytes));
}
BENCHMARK(BM_IndexAnswer)->Unit(benchmark::kMillisecond);

void BM_IndexDump(benchmark::State& state) {
  for (auto _ : state) dump_index();
  // The rate uses the size of the encoded answer, not of the dump, so both index benchmarks divide
  // the same number of bytes by their time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().index_bytes));
}
BENCHMARK(BM_IndexDump)->Unit(benchmark::kMillisecond);

void BM_PageAnswer(benchmark::State& state) {
  for (auto _ : state) ours_page();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().page_bytes));
}
BENCHMARK(BM_PageAnswer)->Unit(benchmark::kMicrosecond);

void BM_PageDump(benchmark::State& state) {
  for (auto _ : state) dump_page();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().page_bytes));
}
BENCHMARK(BM_PageDump)->Unit(benchmark::kMicrosecond);

// Takes both times in seconds and prints milliseconds. The factor is our time over the dump's:
// 0.006 s against 0.004 s prints 1.50x, and below 1 our writer is the faster one.
void report(const char* what, size_t bytes, double ours, double baseline) {
  std::printf("%s, %.2f MB answer\n", what, static_cast<double>(bytes) / 1e6);
  std::printf("  nlohmann dump of the same values: %8.3f ms\n", baseline * 1e3);
  std::printf("  our answer writer:                %8.3f ms  %.2fx the dump\n", ours * 1e3,
              ours / baseline);
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // Builds the data before any timing; otherwise the first benchmark to touch it would carry that
  // cost.
  fixture();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These figures are measured apart from the registered benchmarks, so they are printed even when
  // a command line filter leaves those out. Both passes finish before report() starts printing.
  report("list_session_index_items, 10,000 entries", fixture().index_bytes,
         seconds_per_pass(ours_index), seconds_per_pass(dump_index));
  report("get_session_page, 64 turns", fixture().page_bytes, seconds_per_pass(ours_page),
         seconds_per_pass(dump_page));
  return 0;
}
