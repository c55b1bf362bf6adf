#pragma once
// The two time curves of the panel's repeating animations.

namespace nolm::devaze {

// A breathing between base and base + range: base + range/2 at t = 0, the
// top at 0.25, the bottom at 0.75.
float pulse(float base, float range, float t);

struct DotFrame {
  float opacity = 0.35f;
  float top = 0;  // px, negative is up
};

// Dot `index` (0..2) of the typing dots at progress t of its 1.2 s cycle;
// each dot lags 0.16 s behind the one before it.
DotFrame typing_dot_frame(int index, float t);

}  // namespace nolm::devaze
