#pragma once
// Dictation audio on disk: 16 kHz mono 16-bit PCM WAV with a 44-byte header.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nolm::transcription {

inline constexpr int kSampleRate = 16000;

// Exactly 44 + 2n bytes; each sample as wav_pcm16 writes it.
std::string encode_wav(std::span<const float> samples);
// The first data chunk after an accepted format chunk, each value / 32767.
Result<std::vector<float>> decode_wav(std::string_view bytes);

// One sample of a recording's file: clamped to -1..1, times 32767, cut
// toward zero; not-a-number is 0.
int16_t wav_pcm16(float sample);
// One sample as the engine is fed it: the same, but to the nearest step.
int16_t to_pcm16(float sample);

}  // namespace nolm::transcription
