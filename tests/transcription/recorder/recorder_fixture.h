#pragma once
// The recorder's bodies run in the test process as the desktop app runs
// them, against a private PulseAudio whose pipe source "mic" the test
// speaks into (espeak-ng's voice), with the system's PocketSphinx model.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation_recorder/recorder.h"
#include "json/codec.h"
#include "private_pulse.h"
#include "runtime/runtime.h"
#include "speech_samples.h"
#include "support/eventually.h"
#include "transcription/status.h"

namespace nolm::transcription {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nolm::testing::eventually;

// The pipe source's bytes for 16 kHz mono speech: s16le as is, or float32le
// at 48 kHz in two channels.
inline std::string mic_bytes(const std::vector<float>& mono, bool float_stereo_48k) {
  std::string out;
  if (!float_stereo_48k) {
    out.resize(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) {
      auto v = static_cast<int16_t>(std::lround(std::clamp(mono[i], -1.0f, 1.0f) * 32767));
      std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
  }
  std::vector<float> frames;
  for (size_t i = 0; i + 1 < mono.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      float v = mono[i] + (mono[i + 1] - mono[i]) * k / 3.0f;
      frames.push_back(v);
      frames.push_back(v);
    }
  }
  out.resize(frames.size() * 4);
  std::memcpy(out.data(), frames.data(), out.size());
  return out;
}

inline void feed_pipe(const fs::path& pipe, const std::string& bytes) {
  int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << pipe;
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Samples the running recording holds (interleaved), under its lock.
inline size_t captured(TranscriptionState& state) {
  return runtime::block_on([](TranscriptionState& s) -> asio::awaitable<size_t> {
    auto held = co_await s.recording_lock.lock();
    if (!s.recording) co_return 0;
    std::lock_guard lock(s.recording->buffer->lock);
    co_return s.recording->buffer->samples.size();
  }(state));
}

// The speech into the microphone with half a second of quiet after it,
// once the recording holds all of it.
inline void say_into(const testing::PrivatePulse& pulse, TranscriptionState& state,
                     const std::vector<float>& mono, bool float_stereo_48k = false) {
  std::vector<float> spoken = mono;
  spoken.resize(mono.size() + 8000, 0.0f);
  const size_t before = captured(state);
  const size_t count = float_stereo_48k ? (spoken.size() - 1) * 6 : spoken.size();
  feed_pipe(pulse.pipe(), mic_bytes(spoken, float_stereo_48k));
  ASSERT_TRUE(eventually([&] { return captured(state) >= before + count; }, 60s))
      << captured(state) << " of " << before + count;
}

inline std::string outcome_text(const Result<recording::TranscribeOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error();
  return json::to_string(*outcome);
}

inline std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

}  // namespace nolm::transcription
