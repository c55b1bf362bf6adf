// bench-deps: nolm_routine_runner nolm_routines nolm_bots nolm_store
// A scheduler pass over 400 routines of 20 bots with nothing due (it reads
// "bots.json" and "routines.json" and writes nothing), beside a plain read
// and DOM parse of the same "routines.json", in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_sink.h"
#include "plain_read.h"
#include "routine_runner/routine_runner.h"
#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "timing.h"

namespace bench {

namespace fs = std::filesystem;
using nolm::runtime::block_on;

// The process id in the folder name keeps two runs at the same time apart. All files are written
// here in one go, before a pass is timed, so each pass reads the same input.
fs::path make_home() {
  fs::path home = fs::temp_directory_path() / ("nolm-bench-routines-" + std::to_string(::getpid()));
  fs::create_directories(home);
  nlohmann::json bots = nlohmann::json::array();
  nlohmann::json routines = nlohmann::json::array();
  for (int b = 0; b < 20; ++b) {
    const std::string id = "bot" + std::to_string(b);
    bots.push_back({{"id", id},
                    {"name", "Bot " + std::to_string(b)},
                    {"path", (home / "bots" / id).string()},
                    {"created", "2026-01-02T03:04:05+00:00"}});
    for (int r = 0; r < 20; ++r) {
      // The number in the id is different for every routine: b = 3 and r = 5 give "r10000065". Odd
      // r repeats every 60 minutes, even r runs at 09:00 on days 0 to 4, so both schedule shapes
      // are read. A nextRun in 2999 is what keeps all of them from being due.
      nlohmann::json routine = {
          {"id", "r" + std::to_string(10000000 + b * 20 + r)},
          {"botId", id},
          {"name", "Routine " + std::to_string(r)},
          {"prompt", "Look at the open pull requests and say what changed."},
          {"schedule", r % 2
                           ? nlohmann::json{{"everyMinutes", 60}, {"days", nlohmann::json::array()}}
                           : nlohmann::json{{"at", "09:00"}, {"days", {0, 1, 2, 3, 4}}}},
          {"check", "git log -1 --format=%H"},
          {"paused", false},
          {"created", "2026-03-01T08:00:00+00:00"},
          {"nextRun", "2999-01-01T08:00:00+00:00"},
          {"lastResult", {{"outcome", "silent"}, {"at", "2026-03-02T08:00:00.123+00:00"}}},
          {"checkHash", std::string(64, 'a')}};
      routines.push_back(std::move(routine));
    }
  }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(home / "bots.json") << bots.dump(2);
  // Set up already: no pass makes the default bot.
  fs::create_directories(home / "bots");
  std::ofstream(home / "bots" / ".nolm-bot-made");
  std::ofstream(home / "routines.json") << routines.dump(2);
  return home;
}

// The first call builds the folder and later calls return the same path. That first call is the
// setenv argument in main, so the files exist before the scheduler runs.
const fs::path& home() {
  static const fs::path h = make_home();
  return h;
}

// Built on first use, which is inside a pass and so after main has set NOLM_HOME; later passes
// reuse the same object.
nolm::routine_runner::RunnerOptions& options() {
  static auto o = nolm::routine_runner::default_runner_options();
  return o;
}

void pass() {
  static nolm::events::EventSink sink;
  auto jobs = block_on(nolm::routine_runner::scheduler_pass(sink, options()));
  // A returned job means a routine was due, and the time would no longer be that of an idle pass,
  // so the program stops.
  if (!jobs.empty()) std::abort();
}

void plain_parse() {
  auto value = read_and_parse(home() / "routines.json");
  // Without this the compiler could drop a parse whose result is not used.
  benchmark::DoNotOptimize(value);
}

void BM_SchedulerPass(benchmark::State& state) {
  for (auto _ : state) pass();
}
BENCHMARK(BM_SchedulerPass);

void BM_PlainReadAndParse(benchmark::State& state) {
  for (auto _ : state) plain_parse();
}
BENCHMARK(BM_PlainReadAndParse);

}  // namespace bench

int main(int argc, char** argv) {
  ::setenv("NOLM_HOME", bench::home().c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Timed apart from Google Benchmark's loops and one after the other, so the ratio comes from two
  // figures of the same run. Both are in seconds, hence the 1e3 for milliseconds.
  const double scheduler = bench::seconds_per_pass(bench::pass);
  const double plain = bench::seconds_per_pass(bench::plain_parse);
  std::printf(
      "scheduler pass over 400 routines, nothing due: %.3f ms; plain read and parse: %.3f ms; "
      "ratio %.2f\n",
      scheduler * 1e3, plain * 1e3, scheduler / plain);
  std::filesystem::remove_all(bench::home());
  return 0;
}
