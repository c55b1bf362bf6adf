#pragma once
// The dictation orb's model: springs and eased tweens advanced once per
// drawn frame from the dictation phase and the microphone level, giving the
// eight numbers the drawing turns into pixels. Knows nothing of pixels.

#include <chrono>
#include <cstdint>
#include <optional>

namespace nolm::devaze {

// 0 idle, 1 starting, 2 listening, 3 transcribing.
enum class OrbPhase : uint8_t { Idle = 0, Starting = 1, Listening = 2, Transcribing = 3 };

struct Spring {
  float position = 0, velocity = 0;
};

struct Tween {
  double start = -1.7976931348623157e308;
  double duration = 0.45;
  float from = 0, to = 0;
};

struct OrbState {
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  std::optional<double> last, idle_since;
  double phase = 0, spin = 0, curl = 0;
  Spring level_spring, energy_spring;
  Tween rec, work;
};

struct OrbFrame {
  float size = 0, t = 0, level = 0, energy = 0, rec = 0, work = 0, spin = 0, curl = 0;
  friend bool operator==(const OrbFrame&, const OrbFrame&) = default;
};

struct OrbStep {
  OrbFrame frame;
  bool animating = false;
};

// The ease-in-out value of a tween at clock time `now` (seconds).
float tween_value(const Tween& tween, double now);
// One step at `now` seconds on the state's clock.
OrbStep step_orb_at(OrbState& state, double now, float size, OrbPhase phase, float level);
// One step now.
OrbStep step_orb(OrbState& state, float size, OrbPhase phase, float level);

}  // namespace nolm::devaze
