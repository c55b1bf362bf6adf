#pragma once
// The filter in front of the kit: silence is dropped, speech passes with
// about half a second of sound kept on each side. Frames of 256 samples
// (16 ms) are judged by an energy detector of our own: no detector Debian
// packages takes 16 ms frames.

#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace nolm::transcription {

inline constexpr size_t kFrameSamples = 256;

// A speech probability per frame from its level against a noise floor
// that follows the quietest recent frames.
class EnergyDetector {
 public:
  // The frame's samples clamped to -1..1; a short frame is padded with zeros.
  float speech_probability(std::span<const float> frame);

 private:
  float noise_floor_ = 0.003f;  // RMS, about -50 dBFS to begin with
};

class VoiceGate {
 public:
  void push(std::span<const float> samples);
  // What passed so far, taken out.
  std::vector<float> take() { return std::exchange(output_, {}); }
  // The leftover (< 256 samples) as one last frame, then what passed.
  std::vector<float> finish();

 private:
  void frame(std::span<const float> samples);

  std::vector<float> pending_;
  EnergyDetector detector_;
  std::deque<std::vector<float>> pre_roll_;  // at most 32 frames
  int speech_run_ = 0;
  int hangover_ = 0;
  std::vector<float> output_;
};

// The gate over the whole input; the whole input when nothing passed.
std::vector<float> filter_voice(std::span<const float> samples);

}  // namespace nolm::transcription
