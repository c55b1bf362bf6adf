/*
 * Computes animation values from progress alone, with no state kept between frames.
 */
#include "panel/curves.h"

#include <cmath>
#include <numbers>

namespace nolm::devaze {

float pulse(float base, float range, float t) {
  // For pulse(0.4, 0.6, 0.25), s and w are both 1 and the result is 1.0; at 0.75 both are -1 and
  // it is 0.4.
  float s = std::sin(2 * std::numbers::pi_v<float> * t);
  float w = (s + s * s * s) / 2;
  return base + range * (w + 1) / 2;
}

DotFrame typing_dot_frame(int index, float t) {
  float p = std::fmod(t - 0.16f * float(index) / 1.2f, 1.0f);
  // fmod keeps the sign: dot 1 at t = 0 gives -0.133, which becomes 0.867, the end of the previous
  // cycle.
  if (p < 0) p += 1;
  float f = 0;
  if (p < 0.3f) {
    f = p / 0.3f;
  } else if (p < 0.6f) {
    f = (0.6f - p) / 0.3f;
  }
  // Smooths the linear rise and fall, so the dot starts, turns and lands without a jerk: f = 0.5
  // gives g = 0.5, an opacity of 0.675 and 1 px up.
  float g = (3 - 2 * f) * f * f;
  return {0.35f + 0.65f * g, -2 * g};
}

}  // namespace nolm::devaze
