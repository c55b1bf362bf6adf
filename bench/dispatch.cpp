// bench-deps: nolm_dispatch nolm_runtime nolm_records
// One command call end to end: reading its arguments and writing its answer,
// for get_session_by_id carrying 10 MB of events and list_session_index_items
// with 10,000 entries, each beside a plain DOM parse and dump of the same
// JSON; then 1,000 calls in flight on one runtime, with throughput and peak
// memory.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/args_reader.h"
#include "dispatch/bodies.h"
#include "dispatch/common_args.h"
#include "dispatch/dispatch.h"
#include "dispatch/session_query_args.h"
#include "events/event_sink.h"
#include "records/agent_event.h"
#include "records/session_index_item.h"
#include "runtime/runtime.h"

namespace bench {

namespace asio = boost::asio;
using namespace nolm;

// Builds events until an estimate of their size reaches 10,000,000 bytes. The sentence is 62
// bytes, so prose is 2,480; with 200 allowed for the remaining fields each event counts 2,680, and
// the loop stops after 3,732 events. The length of the real JSON is not measured here.
std::vector<records::AgentEvent> make_events() {
  std::vector<records::AgentEvent> events;
  size_t bytes = 0;
  std::string prose;
  for (int i = 0; i < 40; ++i)
    prose += "The upload retries now back off and give up after five tries. ";
  for (uint64_t seq = 1; bytes < 10'000'000; ++seq) {
    records::AgentEvent e;
    // Adding to a twelve-digit base keeps each id the same width, so entries differ in content but
    // hardly in size.
    e.id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + seq);
    e.session_id = "0193f1c2-7a10-7cc4-8a2b-000000000001";
    e.seq = seq;
    e.ts = "2026-12-19T06:30:12.345Z";
    // Integer division groups neighbouring events into turns: seq 1 to 19 fall in turn-0, 20 to 39
    // in turn-1.
    e.turn_id = "turn-" + std::to_string(seq / 20);
    // The newline and the quotes must be escaped in JSON and the accented letter is more than one
    // byte in UTF-8, so the writer cannot treat the text as plain ASCII throughout.
    e.payload =
        records::AssistantText{std::nullopt, prose + "\n\"quoted\" and é " + std::to_string(seq)};
    bytes += prose.size() + 200;
    events.push_back(std::move(e));
  }
  return events;
}

// Entries share 40 project folders but have their own session id, branch and title. Every third
// one, starting with entry 0, is archived, which makes 3,334 of the 10,000.
std::vector<records::SessionIndexItem> make_index() {
  std::vector<records::SessionIndexItem> list;
  for (int i = 0; i < 10'000; ++i) {
    records::SessionIndexItem e;
    e.session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
    e.cwd = "/home/user/code/project-" + std::to_string(i % 40) + "/.claude/worktrees/amber-teal";
    e.project_path = "/home/user/code/project-" + std::to_string(i % 40);
    e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    e.archived = i % 3 == 0;
    list.push_back(std::move(e));
  }
  return list;
}

// Members are initialised in the order they are declared, so the two texts must stay below the
// lists they are written from. The texts feed the DOM baseline and give the sizes that are
// reported.
struct Fixture {
  std::vector<records::AgentEvent> events = make_events();
  std::vector<records::SessionIndexItem> index = make_index();
  std::string events_text = json::to_string(events);
  std::string index_text = json::to_string(index);
};

// Built on the first call and shared from then on. The benchmarks and the bound command body only
// read it, which lets calls on the runtime's threads use it without a lock.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON; the callers pass
// fixed literals.
json::Value args_of(std::string_view text) { return *json::from_str<json::Value>(text); }

// Our path: the record read from the call's arguments, the answer written.
void ours_session() {
  // The small argument text is parsed anew in each pass, so that cost is part of the measured
  // time. The decoded values do not select anything: the whole event list is encoded whatever
  // "turns" says.
  auto args = dispatch::decode_command_args<dispatch::GetSessionByIdArgs>(
      "get_session_by_id", args_of(R"({"sessionId":"0193f1c2","turns":20,"lite":true})"));
  benchmark::DoNotOptimize(args);
  benchmark::DoNotOptimize(dispatch::encode_answer(fixture().events));
}
void ours_index() {
  auto args = dispatch::decode_command_args<dispatch::ListSessionIndexItemsArgs>(
      "list_session_index_items", args_of(R"({"archived":false})"));
  // DoNotOptimize keeps the compiler from dropping work whose result nobody reads.
  benchmark::DoNotOptimize(args);
  benchmark::DoNotOptimize(dispatch::encode_answer(fixture().index));
}
// The baseline: a DOM parse and dump of the same answer text.
void dom(const std::string& text) { benchmark::DoNotOptimize(nlohmann::json::parse(text).dump()); }

void BM_SessionAnswer(benchmark::State& state) {
  for (auto _ : state) ours_session();
  // Both session benchmarks count the length of the same prepared text once per iteration, so
  // their byte rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().events_text.size()));
}
BENCHMARK(BM_SessionAnswer)->Unit(benchmark::kMillisecond);

void BM_SessionDom(benchmark::State& state) {
  for (auto _ : state) dom(fixture().events_text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().events_text.size()));
}
BENCHMARK(BM_SessionDom)->Unit(benchmark::kMillisecond);

void BM_IndexAnswer(benchmark::State& state) {
  for (auto _ : state) ours_index();
}
BENCHMARK(BM_IndexAnswer)->Unit(benchmark::kMillisecond);

void BM_IndexDom(benchmark::State& state) {
  for (auto _ : state) dom(fixture().index_text);
}
BENCHMARK(BM_IndexDom)->Unit(benchmark::kMillisecond);

// On Linux ru_maxrss is in kilobytes, hence the division by 1024. It is the process's high-water
// mark and never falls, so a later reading can only show growth beyond everything that ran
// earlier.
double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// 1,000 calls at once, each answering one index entry after a short wait,
// all on one runtime.
double calls_in_flight(runtime::Runtime& rt, int calls) {
  // The clock covers spawning as well as waiting. One after another, 1,000 waits of 5 ms would
  // take at least 5 seconds; a much shorter time shows that the calls overlap.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::future<dispatch::Answer>> answers;
  answers.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    json::Value args = json::Value::object(
        {{"sessionId", json::Value::string(fixture().index[i % 10'000].session_id)}});
    // With use_future, co_spawn returns at once and the result arrives through the future, so the
    // loop starts every call before the first get below.
    answers.push_back(
        asio::co_spawn(rt.executor(),
                       dispatch::dispatch_command("session_index_item", std::move(args),
                                                  events::EventSink::global()),
                       asio::use_future));
  }
  // Collecting in spawn order does not distort the total, since the loop ends only when the
  // slowest call has answered. A failed answer aborts the run, so no figure is printed for calls
  // that did no work.
  for (auto& a : answers) {
    if (!a.get().ok) std::abort();
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  return spent.count();
}

}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // Builds the shared data now, so that its cost does not land in the first timed pass.
  fixture();
  // The name must match the one calls_in_flight dispatches, and the binding has to be in place
  // before that function runs.
  bool bound = dispatch::bind_body<dispatch::SessionIdArgs>(
      "session_index_item",
      [](dispatch::SessionIdArgs args) -> asio::awaitable<records::SessionIndexItem> {
        // The timer suspends the coroutine and does not block its thread, so a few threads can
        // hold many waiting calls.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        // Copies the first entry and puts in the requested id, so the answer's size hardly varies
        // between calls.
        records::SessionIndexItem item = fixture().index[0];
        item.session_id = std::move(args.session_id);
        co_return item;
      });
  if (!bound) std::abort();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // These passes are timed apart from Google Benchmark's, so that the ratios to the DOM baseline
  // can be printed. A ratio above 1 means our path is slower.
  double session = seconds_per_pass(ours_session);
  double session_dom = seconds_per_pass([] { dom(fixture().events_text); });
  double index = seconds_per_pass(ours_index);
  double index_dom = seconds_per_pass([] { dom(fixture().index_text); });
  std::printf("get_session_by_id, %zu events, %.2f MB answer\n", fixture().events.size(),
              static_cast<double>(fixture().events_text.size()) / 1e6);
  std::printf("  DOM parse and dump: %8.3f ms\n", session_dom * 1e3);
  std::printf("  args and answer:    %8.3f ms  %.2fx the DOM round trip\n", session * 1e3,
              session / session_dom);
  std::printf("list_session_index_items, 10,000 entries, %.2f MB answer\n",
              static_cast<double>(fixture().index_text.size()) / 1e6);
  std::printf("  DOM parse and dump: %8.3f ms\n", index_dom * 1e3);
  std::printf("  args and answer:    %8.3f ms  %.2fx the DOM round trip\n", index * 1e3,
              index / index_dom);

  runtime::Runtime rt;
  calls_in_flight(rt, 1000);  // warm up
  // Read after the warm-up, so the baseline already includes the fixture, the benchmarks and one
  // full round of calls. The difference printed is only what the second round added to the peak.
  double before = peak_mb();
  double spent = calls_in_flight(rt, 1000);
  std::printf(
      "1,000 calls in flight (each waits 5 ms): %.1f ms, %.0f calls/s, peak RSS %.1f MB "
      "(%.1f MB before)\n",
      spent * 1e3, 1000 / spent, peak_mb(), before);
  return 0;
}
