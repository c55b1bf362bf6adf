// bench-deps: nolm_transcription nolm_dispatch
// Dictation, each figure beside its baseline in one run:
// - the conversion of 60 s of 48 kHz stereo to 16 kHz mono (down-mix and
//   libsamplerate's best sinc in chunks of 1024) beside sox doing the same
//   conversion of the same samples;
// - stop-to-answer of a 20 s dictation with live transcription (the stream
//   fed while it was said; at stop only the tail and the finalisation) beside
//   one run of the engine over the same recording after stop.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <span>
#include <vector>

#include "runtime/runtime.h"
#include "store/data_dir.h"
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

void resampler(const fs::path& dir) {
  constexpr size_t kFrames = 48000 * 60;
  std::vector<float> stereo(kFrames * 2);
  uint32_t seed = 1;
  for (size_t i = 0; i < kFrames; ++i) {
    seed = seed * 1664525 + 1013904223;
    float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    float v = 0.3f * std::sin(2 * M_PI * 440 * i / 48000.0) + 0.05f * noise;
    stereo[2 * i] = v;
    stereo[2 * i + 1] = -v;
  }
  auto start = Clock::now();
  std::vector<float> mono = mix_down(stereo, 2);
  MonoResampler r(48000);
  std::vector<float> out = r.push(mono);
  std::vector<float> rest = r.flush();
  const double ours = ms_since(start);
  must(out.size() + rest.size() > 0, "no output");

  fs::path raw = dir / "in.raw", converted = dir / "out.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stereo.data()),
            static_cast<std::streamsize>(stereo.size() * sizeof(float)));
  }
  std::string sox = "sox -t raw -r 48000 -c 2 -e floating-point -b 32 '" + raw.string() +
                    "' -t raw -e floating-point -b 32 '" + converted.string() +
                    "' remix 1-2 rate -v 16000";
  start = Clock::now();
  must(std::system(sox.c_str()) == 0, "sox failed");
  const double theirs = ms_since(start);
  std::printf("resample 60 s of 48 kHz stereo to 16 kHz mono: %.1f ms; sox -v (baseline): %.1f ms;"
              " ratio %.2f (%zu samples out, sox %ju)\n",
              ours, theirs, ours / theirs, out.size() + rest.size(),
              static_cast<uintmax_t>(fs::file_size(converted) / 4));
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
  while (!engine.state().lent.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  auto text = nolm::runtime::block_on(transcribe_with_engine(
      engine, model.id, model_source().system_model_dir, *taken->mono16k));
  const double once = ms_since(start);
  must(text.has_value(), "no run");
  std::printf("stop to answer of a 20 s dictation: live %.1f ms; one run after stop (baseline): "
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
