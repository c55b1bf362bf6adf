// bench-deps: nolm_devaze_core
// Cutting a screenshot with its ink: a 3840 × 2160 grab with 50 strokes of
// 500 points each, cut whole, beside cutting the same region without
// strokes (the plain copy); prints the time of each and their ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "capture/capture_image.h"
#include "timing.h"

namespace {

using namespace nolm::devaze;

CaptureImage grab() {
  CaptureImage image{3840, 2160, std::vector<uint8_t>(size_t(3840) * 2160 * 4)};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 31);
  return image;
}

// Wavy strokes across the screen, as a hand draws them: a point every few
// pixels.
std::vector<Stroke> strokes() {
  std::vector<Stroke> out;
  for (int s = 0; s < 50; ++s) {
    Stroke stroke{{}, uint64_t(s + 1)};
    const float y0 = 100 + float(s) * 38, x0 = 200 + float(s % 7) * 90;
    for (int p = 0; p < 500; ++p) {
      const float t = float(p);
      stroke.points.push_back({x0 + t * 5.5f, y0 + 30 * std::sin(t / 25)});
    }
    out.push_back(std::move(stroke));
  }
  return out;
}

const CaptureImage kGrab = grab();
const std::vector<Stroke> kStrokes = strokes();
const CaptureRect kWhole{0, 0, 3840, 2160};

void CutWithStrokes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cut_capture(kGrab, kStrokes, kWhole));
}

void CopyWithoutStrokes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cut_capture(kGrab, {}, kWhole));
}

BENCHMARK(CopyWithoutStrokes)->Unit(benchmark::kMillisecond);
BENCHMARK(CutWithStrokes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double plain =
      bench::seconds_per_pass([] { benchmark::DoNotOptimize(cut_capture(kGrab, {}, kWhole)); });
  const double inked = bench::seconds_per_pass(
      [] { benchmark::DoNotOptimize(cut_capture(kGrab, kStrokes, kWhole)); });
  std::printf(
      "cut 3840 x 2160, 50 strokes of 500 points: %.1f ms; plain copy: %.1f ms; "
      "ratio %.2f\n",
      inked * 1e3, plain * 1e3, inked / plain);
  return 0;
}
