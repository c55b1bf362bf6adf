// bench-deps: nolm_transcription
// Dictation's two heavy paths beside their baselines, each pair in one run:
// ten transcriptions of one 30 s recording after a single model load, beside
// pocketsphinx_continuous decoding the same file (its own load included, as
// it has no other way); and decode_wav of an hour's recording beside a plain
// read of the same file.

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "transcription/engine.h"
#include "transcription/speech_samples.h"
#include "transcription/wav.h"

namespace bench {

namespace fs = std::filesystem;
namespace t = nolm::transcription;

// The engine and pocketsphinx_continuous both take their model from this folder, so the two decode
// with the same data. main times the WAV pair first, under Google Benchmark and again through
// seconds_per_pass, then the transcription pair with plain clock readings. The recordings are
// written under scratch(), and the hour-long one is made once and shared by both sides of its
// pair.
const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";

// Created on the first call and kept for the process; the process id keeps two runs at once from
// sharing files.
fs::path scratch() {
  static const fs::path dir = [] {
    fs::path d =
        fs::temp_directory_path() / ("nolm-bench-transcription-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Reads in binary so no byte is translated. A file that can't be opened gives an empty string, not
// an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// About 30 s of espeak-ng speech at 16 kHz, one phrase repeated.
std::vector<float> thirty_seconds() {
  std::vector<float> once = t::spoken(scratch(),
                                      "the quick brown fox jumps over the lazy dog while the "
                                      "weather stays calm and the meeting starts at nine");
  std::vector<float> out;
  while (out.size() < 30 * 16000 && !once.empty()) out.insert(out.end(), once.begin(), once.end());
  // Whole phrases overshoot the length, so the tail is cut to exactly 480,000 samples. With no
  // speech the result stays empty instead of becoming 30 s of silence, and main tests for that.
  out.resize(once.empty() ? 0 : 30 * 16000);
  return out;
}

const fs::path& hour_file() {
  static const fs::path path = [] {
    fs::path p = scratch() / "hour.wav";
    // 3600 * 16000 is 57,600,000 float samples, about 230 MB held in memory until the file is
    // written.
    std::vector<float> samples(3600 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(i * 0.05f);
    std::ofstream(p, std::ios::binary) << t::encode_wav(samples);
    return p;
  }();
  return path;
}

void BM_DecodeWavOfAnHour(benchmark::State& state) {
  for (auto _ : state) {
    // The read is part of this figure on purpose: taking away BM_PlainReadOfAnHour leaves the cost
    // of decoding.
    auto samples = t::decode_wav(slurp(hour_file()));
    benchmark::DoNotOptimize(samples);
  }
}
BENCHMARK(BM_DecodeWavOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainReadOfAnHour(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = slurp(hour_file());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainReadOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace bench

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace bench;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Also reads the file on each pass, so the printed ratio is read plus decode over read; 1.00x
  // would mean that decoding costs nothing.
  double decode =
      seconds_per_pass([] { benchmark::DoNotOptimize(t::decode_wav(slurp(hour_file()))); });
  double read = seconds_per_pass([] { benchmark::DoNotOptimize(slurp(hour_file())); });
  std::printf("decode_wav of one hour: %.1f ms, plain read: %.1f ms (%.2fx)\n", decode * 1e3,
              read * 1e3, decode / read);

  std::vector<float> speech = thirty_seconds();
  if (speech.empty()) {
    std::printf("espeak-ng gave no speech; transcription not measured\n");
    return 0;
  }
  // Only the command-line decoder needs this file; the engine is handed the samples directly.
  fs::path wav = scratch() / "speech30s.wav";
  std::ofstream(wav, std::ios::binary) << t::encode_wav(speech);

  // One engine serves all eleven calls, so the model load falls into the first, which is timed
  // apart from the ten that follow.
  t::TranscriptionEngine engine;
  auto start = std::chrono::steady_clock::now();
  auto first = nolm::runtime::block_on(
      t::transcribe_with_engine(engine, "pocketsphinx-en-us", kModel, speech));
  std::chrono::duration<double> with_load = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto text = nolm::runtime::block_on(
        t::transcribe_with_engine(engine, "pocketsphinx-en-us", kModel, speech));
    benchmark::DoNotOptimize(text);
  }
  std::chrono::duration<double> ten = std::chrono::steady_clock::now() - start;

  // The output goes to /dev/null so that printing doesn't weigh on the time. The path is quoted
  // because the temporary directory may contain spaces.
  std::string command = "pocketsphinx_continuous -infile '" + wav.string() + "' -hmm " +
                        (kModel / "en-us").string() + " -lm " + (kModel / "en-us.lm.bin").string() +
                        " -dict " + (kModel / "cmudict-en-us.dict").string() +
                        " -logfn /dev/null > /dev/null";
  start = std::chrono::steady_clock::now();
  int runs = 0;
  // runs goes up only after a successful exit, so zero means the program gave no usable run and
  // the division below is skipped.
  for (; runs < 3; ++runs) {
    if (std::system(command.c_str()) != 0) break;
  }
  std::chrono::duration<double> baseline = std::chrono::steady_clock::now() - start;
  std::printf("first transcription of 30 s (load included): %.2f s%s\n", with_load.count(),
              first ? "" : " (failed)");
  std::printf("ten transcriptions of 30 s after one load: %.2f s each\n", ten.count() / 10);
  if (runs > 0) {
    // Below 1.00x the engine is faster: 3 s against 6 s prints 0.50x.
    std::printf("pocketsphinx_continuous on the same file: %.2f s each (%.2fx)\n",
                baseline.count() / runs, (ten.count() / 10) / (baseline.count() / runs));
  } else {
    std::printf("pocketsphinx_continuous did not run\n");
  }
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing once the figures are printed.
  fs::remove_all(scratch(), ec);
  return 0;
}
