#pragma once
// A dictation through the desktop app as the model keeps it: its phase and
// the microphone's level, a start in flight, the generations that let only
// the answers of the current dictation (and of the cuts made since the
// last cancel) act, when recording began, the recording a failed
// transcript left for "Retry", and the orb that shows it all. Qt-free.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "main/shell.h"
#include "orb/orb_model.h"

namespace nolm::devaze {

enum class Dictation : uint8_t { Idle = 0, Starting = 1, Recording = 2, Transcribing = 3 };

struct DictationState {
  Dictation phase = Dictation::Idle;
  float level = 0;
  bool start_pending = false;
  uint64_t generation = 0;
  uint64_t cut_generation = 0;
  std::optional<std::chrono::steady_clock::time_point> recording_started_at;
  // The saved recording the last unsuccessful transcript named: "Retry"
  // sends it again.
  std::optional<std::string> retry_recording;
  // The orb: its state, stepped once per painted frame, and the last image
  // drawn with its key (pixel count and design size).
  OrbState orb;
  std::shared_ptr<const view::Image> orb_image;
  uint32_t orb_image_key = 0;
};

}  // namespace nolm::devaze
