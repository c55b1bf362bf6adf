// bench-deps: nolm_analytics nolm_runtime
// The cost to its caller of recording a usage event from 16 threads at once
// (track_feature_used, track_active_day), beside a detached no-op
// spawn_background, in the same run: the operations take no lock and do no
// I/O on the caller's path, so each should cost about one task start.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "analytics/feature_usage.h"
#include "runtime/background.h"

namespace bench {

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 20000;

std::atomic<long> noops_done{0};

nolm::runtime::asio::awaitable<void> noop() {
  noops_done.fetch_add(1, std::memory_order_relaxed);
  co_return;
}

void spawn_noop() { nolm::runtime::spawn_background(noop()); }
void feature_used() { nolm::analytics::track_feature_used("pin"); }
void active_day() { nolm::analytics::track_active_day(); }

// Every event started so far has reached the sender.
void drain_events() { nolm::analytics::UsageCapture().events(); }
void drain_noops(long expected) {
  while (noops_done.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
}

// Nanoseconds per call as each caller sees it: 16 threads released at once,
// each making its calls in turn, timed from the release to the last return.
template <class F>
double caller_ns_per_call(F call) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kCallsPerThread; ++i) call();
    });
  }
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kCallsPerThread;
}

void BM_SpawnBackgroundNoop(benchmark::State& state) {
  for (auto _ : state) spawn_noop();
}
BENCHMARK(BM_SpawnBackgroundNoop)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();

void BM_TrackFeatureUsed(benchmark::State& state) {
  for (auto _ : state) feature_used();
}
BENCHMARK(BM_TrackFeatureUsed)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();

void BM_TrackActiveDay(benchmark::State& state) {
  for (auto _ : state) active_day();
}
BENCHMARK(BM_TrackActiveDay)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  bench::drain_events();
  // Three rounds each, alternating, the best of each kept: other work on the
  // machine only ever slows a round down.
  double best_noop = 1e18, best_feature = 1e18, best_day = 1e18;
  for (int round = 0; round < 3; ++round) {
    const long before = bench::noops_done.load();
    best_noop = std::min(best_noop, bench::caller_ns_per_call(bench::spawn_noop));
    bench::drain_noops(before + long(bench::kThreads) * bench::kCallsPerThread);
    best_feature = std::min(best_feature, bench::caller_ns_per_call(bench::feature_used));
    bench::drain_events();
    best_day = std::min(best_day, bench::caller_ns_per_call(bench::active_day));
    bench::drain_events();
  }
  std::printf(
      "16 threads, per call on the caller's side: no-op spawn_background %.0f ns; "
      "track_feature_used %.0f ns (ratio %.2f); track_active_day %.0f ns (ratio %.2f)\n",
      best_noop, best_feature, best_feature / best_noop, best_day, best_day / best_noop);
  return 0;
}
