#pragma once
// Speech for the engine's tests: espeak-ng's voice saying a phrase, read
// from its 22,050 Hz WAV and brought to 16 kHz by linear interpolation.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nolm::transcription {

inline std::vector<float> spoken(const std::filesystem::path& folder, const std::string& phrase) {
  std::filesystem::path wav = folder / "spoken.wav";
  std::string command = "espeak-ng -v en-us+m3 -s 140 -w '" + wav.string() + "' '" + phrase + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::string bytes = testing::read_file(wav);
  if (bytes.size() <= 44) return {};
  const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data() + 44);
  size_t count = (bytes.size() - 44) / 2;
  std::vector<float> out;
  const double step = 22050.0 / 16000.0;
  for (double t = 0; t + 1 < static_cast<double>(count); t += step) {
    size_t i = static_cast<size_t>(t);
    double f = t - static_cast<double>(i);
    out.push_back(static_cast<float>((pcm[i] * (1 - f) + pcm[i + 1] * f) / 32767.0));
  }
  return out;
}

}  // namespace nolm::transcription
