// bench-deps: nolm_devaze_core
// The dictation orb at 160 × 160 pixels (the large orb on a scale-2
// display): one frame drawn, beside filling the same buffer with one colour;
// prints both per frame and their ratio against the 16 ms of a frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "orb/orb_draw.h"
#include "timing.h"

namespace {

using namespace nolm::devaze;

const OrbFrame kSpeaking{80, 2, 0.6f, 0.6f, 1, 0, 0, 0.3f};

void DrawOrb(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(draw_orb(kSpeaking, 160));
}

void FillBuffer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> buffer(160 * 160 * 4);
    std::fill(buffer.begin(), buffer.end(), uint8_t(0x7F));
    benchmark::DoNotOptimize(buffer);
  }
}

BENCHMARK(FillBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(DrawOrb)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double fill = bench::seconds_per_pass([] {
    std::vector<uint8_t> buffer(160 * 160 * 4);
    std::fill(buffer.begin(), buffer.end(), uint8_t(0x7F));
    benchmark::DoNotOptimize(buffer);
  });
  const double orb =
      bench::seconds_per_pass([] { benchmark::DoNotOptimize(draw_orb(kSpeaking, 160)); });
  std::printf(
      "orb 160 x 160: %.3f ms a frame (%.1f%% of 16 ms); one-colour fill: %.3f ms; "
      "ratio %.1f\n",
      orb * 1e3, orb * 1e3 / 16 * 100, fill * 1e3, orb / fill);
  return 0;
}
