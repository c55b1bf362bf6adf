// bench-deps: nolm_engine
// What remembered secrets cost the recording of agent events: 10,000
// assistant-text events of 1 KiB and of 64 KiB are recorded through the
// engine's path (numbering, the check for a remembered value, masking when
// one is there, the append to the session log and the event sink), first
// with no value remembered, then with 200 remembered values none of which
// the texts hold, then with 200 values and one of them in every text.
// Prints events per second for each and the ratio to the first, in one run.
// Runs in a temporary data directory removed at the end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/live_sessions.h"
#include "engine/recording.h"
#include "events/event_sink.h"
#include "records/agent_event.h"
#include "runtime/runtime.h"
#include "scratch_home.h"
#include "store/secret_masking.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kEvents = 10000;
constexpr size_t kRemembered = 200;

std::string value_of(size_t i) { return "sk-bench-" + std::to_string(100000 + i) + "-secret"; }

// A text of about `size` bytes of words, with `inside` in its middle.
std::string text_of(size_t size, const std::string& inside) {
  std::string text;
  text.reserve(size + inside.size());
  const std::string words = "the quick agent reads a file and runs the tests again ";
  while (text.size() < size / 2) text += words;
  text += inside;
  while (text.size() < size) text += words;
  text.resize(size);
  return text;
}

boost::asio::awaitable<double> record_all(const std::string& session, const std::string& text) {
  auto& sink = nolm::events::EventSink::global();
  auto agent = nolm::engine::new_running_agent(nolm::records::HarnessKind::Kind::ClaudeCode,
                                               session, nolm::engine::CodexLink{}, 0);
  auto start = Clock::now();
  for (size_t i = 0; i < kEvents; ++i) {
    auto event = nolm::records::new_agent_event(
        session, nolm::records::HarnessKind::Kind::ClaudeCode, 0, std::nullopt, std::nullopt,
        nolm::records::AssistantText{std::nullopt, text});
    auto recorded = co_await nolm::engine::record_numbered(agent.next_seq, std::move(event), sink);
    if (!recorded) std::fprintf(stderr, "record failed: %s\n", recorded.error().text.c_str());
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// The 1 KiB events with 200 values remembered, for Google Benchmark's own
// timing of one batch.
void BM_Record1KiBWith200Values(benchmark::State& state) {
  const std::string text = text_of(1024, "");
  size_t round = 0;
  for (auto _ : state)
    nolm::runtime::block_on(record_all("gbench-" + std::to_string(round++), text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

}  // namespace

int main(int argc, char** argv) {
  if (!nolm::bench::use_scratch_home("masking")) return 1;

  struct Row {
    size_t size;
    double none = 0, absent = 0, present = 0;
  };
  std::vector<Row> rows = {{1024}, {64 * 1024}};
  size_t run = 0;
  auto session = [&run] { return "bench-" + std::to_string(run++); };
  for (auto& row : rows)
    row.none = nolm::runtime::block_on(record_all(session(), text_of(row.size, "")));
  for (size_t i = 0; i < kRemembered; ++i) nolm::store::remember_secret_value(value_of(i));
  for (auto& row : rows) {
    row.absent = nolm::runtime::block_on(record_all(session(), text_of(row.size, "")));
    row.present = nolm::runtime::block_on(
        record_all(session(), text_of(row.size, value_of(kRemembered / 2))));
  }

  benchmark::RegisterBenchmark("BM_Record1KiBWith200Values", BM_Record1KiBWith200Values)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("%zu assistant-text events per run, recorded through the engine\n", kEvents);
  for (const auto& row : rows) {
    const double base = kEvents / row.none;
    std::printf("  %3zu KiB: none remembered %9.0f events/s\n", row.size / 1024, base);
    std::printf("           %zu remembered, not in the text %9.0f events/s (%.2fx)\n", kRemembered,
                kEvents / row.absent, (kEvents / row.absent) / base);
    std::printf("           %zu remembered, one in the text %9.0f events/s (%.2fx)\n", kRemembered,
                kEvents / row.present, (kEvents / row.present) / base);
  }
  return 0;
}
