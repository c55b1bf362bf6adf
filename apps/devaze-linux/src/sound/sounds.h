#pragma once
// The overlay's four cues as complete RIFF/WAVE images (44.1 kHz, 16-bit
// PCM, a 16-byte "fmt " chunk and the "data" chunk), synthesised once to
// their fixed sizes, channels, lengths and peak levels. Qt-free.

#include <cstdint>
#include <memory>
#include <string_view>

#include "main/shell.h"

namespace nolm::devaze {

struct SoundShape {
  uint16_t channels;
  uint32_t frames;
  double peak_dbfs;
};
SoundShape sound_shape(Sound sound);

// The whole image, for the program's life.
std::string_view sound_image(Sound sound);

// Plays the cues through the sound server (PULSE_SERVER or the user's),
// from memory, without waiting; a new cue cuts off the one playing. With no
// sound server every cue is silence.
class SoundPlayer {
 public:
  SoundPlayer();
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;
  void play(Sound sound);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace nolm::devaze
