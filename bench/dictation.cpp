// bench-deps: nolm_transcription nolm_dispatch
// Dictation, each figure beside its baseline in one run:
// - the conversion of 60 s of 48 kHz stereo to 16 kHz mono (down-mix and
//   the windowed sinc in chunks of 1024) beside sox doing the same conversion of the
//   same samples at the same quality, three rounds;
// - stop-to-answer of a 20 s dictation with live transcription (the stream
//   fed while it was said; at stop only the tail and the finalisation) beside
//   one run of the engine over the same recording after stop.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "transcription/capture.h"
#include "transcription/catalogue.h"
#include "transcription/engine.h"
#include "transcription/live.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace nolm::transcription;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// espeak-ng's voice at 16 kHz (linear from its 22,050 Hz).
std::vector<float> spoken(const fs::path& dir, const std::string& phrase) {
  fs::path wav = dir / "spoken.wav";
  std::string command = "espeak-ng -v en-us+m3 -s 140 -w '" + wav.string() + "' '" + phrase + "'";
  must(std::system(command.c_str()) == 0, "espeak-ng failed");
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data() + 44);
  size_t count = (bytes.size() - 44) / 2;
  std::vector<float> out;
  for (double t = 0; t + 1 < static_cast<double>(count); t += 22050.0 / 16000.0) {
    size_t i = static_cast<size_t>(t);
    double f = t - static_cast<double>(i);
    out.push_back(static_cast<float>((pcm[i] * (1 - f) + pcm[i + 1] * f) / 32767.0));
  }
  return out;
}

std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

double rms(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return v.empty() ? 0 : std::sqrt(sum / static_cast<double>(v.size()));
}

void resampler(const fs::path& dir) {
  // Two channels that differ, as a microphone pair's do: a tone and noise
  // on the left, another tone and other noise on the right, so the mix
  // carries both.
  constexpr size_t kFrames = 48000 * 60;
  std::vector<float> stereo(kFrames * 2);
  uint32_t seed = 1;
  auto noise = [&seed] {
    seed = seed * 1664525 + 1013904223;
    return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  };
  for (size_t i = 0; i < kFrames; ++i) {
    stereo[2 * i] = 0.3f * std::sin(2 * M_PI * 440 * i / 48000.0) + 0.05f * noise();
    stereo[2 * i + 1] = 0.2f * std::sin(2 * M_PI * 1250 * i / 48000.0) + 0.05f * noise();
  }
  fs::path raw = dir / "in.raw", converted = dir / "out.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stereo.data()),
            static_cast<std::streamsize>(stereo.size() * sizeof(float)));
  }
  std::string sox = "sox -t raw -r 48000 -c 2 -e floating-point -b 32 '" + raw.string() +
                    "' -t raw -e floating-point -b 32 '" + converted.string() +
                    "' remix 1-2 rate -h 16000";
  std::vector<double> ratios, mine, theirs;
  std::vector<float> ours;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    std::vector<float> mono = mix_down(stereo, 2);
    MonoResampler r(48000);
    ours = r.push(mono);
    std::vector<float> rest = r.flush();
    ours.insert(ours.end(), rest.begin(), rest.end());
    mine.push_back(ms_since(start));
    start = Clock::now();
    must(std::system(sox.c_str()) == 0, "sox failed");
    theirs.push_back(ms_since(start));
    ratios.push_back(mine.back() / theirs.back());
  }
  must(!ours.empty(), "no output");
  // sox's remix sums at half gain, as the mix down averages: the two agree
  // sample for sample where both have output.
  std::vector<float> sox_out = read_floats(converted);
  size_t common = std::min(ours.size(), sox_out.size());
  std::vector<float> diff(common);
  for (size_t i = 0; i < common; ++i) diff[i] = ours[i] - sox_out[i];
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
  };
  auto r = spread(ratios), m = spread(mine), t = spread(theirs);
  std::printf(
      "resample 60 s of 48 kHz stereo to 16 kHz mono: %.1f/%.1f/%.1f ms; sox -h (baseline): "
      "%.1f/%.1f/%.1f ms; ratio min/median/max %.2f/%.2f/%.2f (goal <= 1.0)\n"
      "  %zu samples out (sox %zu), rms %.4f (sox %.4f), rms of the difference %.6f\n",
      m[0], m[1], m[2], t[0], t[1], t[2], r[0], r[1], r[2], ours.size(), sox_out.size(), rms(ours),
      rms(sox_out), rms(diff));
  std::string load;
  std::getline(std::ifstream("/proc/loadavg") >> std::ws, load);
  std::printf("load average: %s\n", load.c_str());
}

void stop_to_answer(const fs::path& dir) {
  std::vector<float> phrase = spoken(dir, "the quick brown fox jumps over the lazy dog");
  std::vector<float> dictation;
  while (dictation.size() < 20 * 16000) {
    dictation.insert(dictation.end(), phrase.begin(), phrase.end());
    dictation.insert(dictation.end(), 8000, 0.0f);
  }
  dictation.resize(20 * 16000);
  SpeechModel model = *find_speech_model(kSystemModel);
  TranscriptionEngine engine;
  auto buffer = make_capture_buffer(16000, 1, kCaptureCap);
  LevelWord level{0};
  LiveTranscription live = start_live_transcription(engine, model, LiveSource{buffer, 16000, 1});
  must(nolm::testing::eventually([&] { return engine.state().lent.load(); },
                                 std::chrono::seconds(60)),
       "the live stream never borrowed the model");
  // Said at its own pace: 160 ms of sound per 160 ms.
  const size_t step = 2560;
  auto said_from = Clock::now();
  for (size_t at = 0; at < dictation.size(); at += step) {
    size_t n = std::min(step, dictation.size() - at);
    deliver_samples(*buffer, level, std::span<const float>(dictation).subspan(at, n));
    std::this_thread::sleep_until(said_from + std::chrono::milliseconds(160 * (at / step + 1)));
  }
  auto start = Clock::now();
  auto taken = take_recorded_audio(*buffer, 16000, 1);
  must(taken.has_value(), "no audio");
  auto answer = nolm::runtime::block_on(
      finish_live_transcription(send_live_finish(live, std::move(taken->tail))));
  const double streamed = ms_since(start);
  must(answer && *answer, "no live answer");

  start = Clock::now();
  auto text = nolm::runtime::block_on(
      transcribe_with_engine(engine, model.id, model_source().system_model_dir, *taken->mono16k));
  const double once = ms_since(start);
  must(text.has_value(), "no run");
  std::printf(
      "stop to answer of a 20 s dictation: live %.1f ms; one run after stop (baseline): "
      "%.1f ms; ratio %.3f\n  live: %s\n  run:  %s\n",
      streamed, once, streamed / once, (*answer)->c_str(), text->c_str());
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("nolm-bench-dictation-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ::setenv("NOLM_HOME", (dir / "home").c_str(), 1);
  nolm::store::forget_data_dir_for_tests();
  resampler(dir);
  stop_to_answer(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  ::_exit(0);
}
