#include "sound/sounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace nolm::devaze {

namespace {

constexpr double kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

void put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// A fixed noise, so every build ships the same cue.
struct Noise {
  uint32_t state = 0x2545F491;
  double next() {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1 << 23) - 1;
  }
};

// One sample of each cue's waveform at time t (seconds), before scaling.
double wave(Sound sound, double t, double length, Noise& noise) {
  switch (sound) {
    case Sound::Start: {
      // A short noisy onset, then a tone near 500 Hz fading out.
      double onset = t < 0.04 ? noise.next() * (1 - t / 0.04) * 0.6 : 0;
      double tone = std::sin(2 * kPi * 500 * t) * std::exp(-t * 6) * std::min(1.0, t / 0.01);
      return onset + tone;
    }
    case Sound::InsertedText:
      // Near 240 Hz, strong at first, with a long fading tail.
      return std::sin(2 * kPi * 240 * t) * std::exp(-t * 4.5) * std::min(1.0, t / 0.005);
    case Sound::Sent: {
      // A soft rise from near 370 Hz to near 500 Hz.
      double f0 = 370, f1 = 500;
      double phase = 2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * length));
      double envelope = std::sin(kPi * t / length);
      return std::sin(phase) * envelope;
    }
    case Sound::Attention: {
      // Two notes, near 780 Hz then near 1,180 Hz, gone within 0.2 s.
      if (t >= 0.2) return 0;
      double f = t < 0.09 ? 780 : 1180;
      double local = t < 0.09 ? t : t - 0.09;
      double span = t < 0.09 ? 0.09 : 0.11;
      double envelope = std::sin(kPi * local / span);
      return std::sin(2 * kPi * f * t) * envelope;
    }
  }
  return 0;
}

std::string synthesise(Sound sound) {
  const SoundShape shape = sound_shape(sound);
  const double length = shape.frames / kRate;
  std::vector<double> samples(shape.frames);
  Noise noise;
  double top = 0;
  for (uint32_t i = 0; i < shape.frames; ++i) {
    samples[i] = wave(sound, i / kRate, length, noise);
    top = std::max(top, std::abs(samples[i]));
  }
  const double peak = 32767 * std::pow(10.0, shape.peak_dbfs / 20);
  const uint32_t data = shape.frames * shape.channels * 2;
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  put32(out, 36 + data);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, shape.channels);
  put32(out, uint32_t(kRate));
  put32(out, uint32_t(kRate) * shape.channels * 2);
  put16(out, uint16_t(shape.channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, data);
  for (double s : samples) {
    auto v = int16_t(std::lround(top > 0 ? s / top * peak : 0));
    for (int c = 0; c < shape.channels; ++c) put16(out, uint16_t(v));
  }
  return out;
}

}  // namespace

SoundShape sound_shape(Sound sound) {
  switch (sound) {
    case Sound::Start:
      return {2, 25556, -3.4};
    case Sound::InsertedText:
      return {2, 34756, -1.0};
    case Sound::Sent:
      return {1, 16317, -25.6};
    case Sound::Attention:
      return {1, 13244, -5.0};
  }
  return {1, 0, 0};
}

std::string_view sound_image(Sound sound) {
  static const std::array<std::string, 4> images = {
      synthesise(Sound::Start), synthesise(Sound::InsertedText), synthesise(Sound::Sent),
      synthesise(Sound::Attention)};
  return images[size_t(sound)];
}

}  // namespace nolm::devaze
