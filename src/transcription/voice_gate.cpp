/*
 * Cuts a sample stream into frames of 256, rates each by its level above a moving noise floor, and
 * keeps the stretches around speech. A frame ends up in the output at once or waits in the
 * pre-roll, which is flushed when speech is confirmed and otherwise loses its oldest frame.
 * Samples must arrive in order, because the floor, the speech run and the hangover carry over from
 * frame to frame.
 */
#include "transcription/voice_gate.h"

#include <algorithm>
#include <cmath>

namespace nolm::transcription {

namespace {

constexpr float kSpeechAt = 0.5f;
constexpr int kSpeechFrames = 4;
constexpr int kHangover = 29;
// The gate opens at the fourth speech frame, so 3 of the 32 held frames are already speech. The
// other 29, or 464 ms, match the hangover.
constexpr size_t kPreRoll = 32;
// Below this level (about -60 dBFS) nothing counts as speech.
constexpr float kQuiet = 0.001f;

}  // namespace

float EnergyDetector::speech_probability(std::span<const float> frame) {
  double sum = 0;
  for (float s : frame) {
    double v = std::isnan(s) ? 0.0 : std::clamp(static_cast<double>(s), -1.0, 1.0);
    sum += v * v;
  }
  float rms = static_cast<float>(std::sqrt(sum / kFrameSamples));
  // The floor drops at once to a quieter frame and rises slowly (about
  // 6 dB a second), so a steady hum becomes the floor and speech stands out.
  if (rms < noise_floor_) {
    // The lower bound keeps the division below away from zero.
    noise_floor_ = std::max(rms, 1e-5f);
  } else {
    noise_floor_ = std::min(noise_floor_ * 1.011f, rms);
  }
  if (rms < kQuiet) return 0.0f;
  float above_db = 20.0f * std::log10(rms / noise_floor_);
  // At 10 dB above the floor this gives 0.5, just enough for kSpeechAt; 14 dB gives about 0.88.
  return 1.0f / (1.0f + std::exp(-(above_db - 10.0f) / 2.0f));
}

void VoiceGate::push(std::span<const float> samples) {
  while (!samples.empty()) {
    if (pending_.empty() && samples.size() >= kFrameSamples) {
      frame(samples.first(kFrameSamples));
      samples = samples.subspan(kFrameSamples);
      continue;
    }
    size_t take = std::min(kFrameSamples - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() == kFrameSamples) {
      frame(pending_);
      pending_.clear();
    }
  }
}

void VoiceGate::frame(std::span<const float> samples) {
  float probability = detector_.speech_probability(samples);
  speech_run_ = probability >= kSpeechAt ? speech_run_ + 1 : 0;
  if (speech_run_ >= kSpeechFrames) {
    for (const auto& held : pre_roll_) output_.insert(output_.end(), held.begin(), held.end());
    pre_roll_.clear();
    output_.insert(output_.end(), samples.begin(), samples.end());
    hangover_ = kHangover;
  } else if (hangover_ > 0) {
    output_.insert(output_.end(), samples.begin(), samples.end());
    --hangover_;
  } else {
    pre_roll_.emplace_back(samples.begin(), samples.end());
    if (pre_roll_.size() > kPreRoll) pre_roll_.pop_front();
  }
}

std::vector<float> VoiceGate::finish() {
  if (!pending_.empty()) {
    frame(pending_);
    pending_.clear();
  }
  return std::move(output_);
}

std::vector<float> filter_voice(std::span<const float> samples) {
  VoiceGate gate;
  gate.push(samples);
  std::vector<float> passed = gate.finish();
  // Fewer than four speech frames in a row open nothing, so a very short word comes back with its
  // whole input.
  if (passed.empty()) return std::vector<float>(samples.begin(), samples.end());
  return passed;
}

}  // namespace nolm::transcription
