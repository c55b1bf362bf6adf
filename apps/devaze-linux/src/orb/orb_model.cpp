/*
 * Advances the orb's animation by the time since the last step and packs the result into a frame.
 * step_orb reads the clock and hands over to step_orb_at, which moves the springs and tweens
 * first, because the phase's speed depends on them, and then the curl and spin. The caller keeps
 * one state across steps.
 */
#include "orb/orb_model.h"

#include <algorithm>
#include <cmath>

namespace nolm::devaze {

namespace {

constexpr double kTwoPi = 6.283185307179586;

void retarget(Tween& tween, float to, double now) {
  // An unchanged target must leave a running tween alone, or each step would restart it. A new one
  // begins at the value reached so far, avoiding a jump.
  if (tween.to == to) return;
  tween.from = tween_value(tween, now);
  tween.to = to;
  tween.start = now;
}

// The exact critically damped step over dt.
void chase(Spring& s, float target, float omega, float dt) {
  const float x = s.position - target;
  const float a = s.velocity + omega * x;
  const float e = std::exp(-omega * dt);
  s.position = target + (x + dt * a) * e;
  s.velocity = (s.velocity - dt * omega * a) * e;
}

}  // namespace

// Ease curve with control points (0.42, 0) and (0.58, 1): Newton steps find the parameter where
// the curve's X equals the elapsed share, then y is read there. Half the time gives half the way.
// The default start lies so far back that an untouched tween rests at its end.
float tween_value(const Tween& tween, double now) {
  const float x = float(std::clamp((now - tween.start) / tween.duration, 0.0, 1.0));
  float tau = x;
  for (int i = 0; i < 8; ++i) {
    const float u = 1 - tau;
    const float d = 3 * u * u * 0.42f + 6 * u * tau * 0.16f + 3 * tau * tau * 0.42f;
    if (std::abs(d) < 1e-6f) break;
    const float X = 3 * u * u * tau * 0.42f + 3 * u * tau * tau * 0.58f + tau * tau * tau;
    tau = std::clamp(tau - (X - x) / d, 0.0f, 1.0f);
  }
  const float y = 3 * (1 - tau) * tau * tau + tau * tau * tau;
  return tween.from + (tween.to - tween.from) * y;
}

OrbStep step_orb_at(OrbState& s, double now, float size, OrbPhase phase, float level) {
  // Capped at 0.1 s so that a pause in drawing does not make the orb leap; a clock that went back
  // counts as 0.
  const float dt = s.last ? float(std::min(std::max(now - *s.last, 0.0), 0.1)) : 0.0f;
  float target = 0;
  if (phase == OrbPhase::Listening) {
    const float l = std::isnan(level) ? 1e-6f : std::max(level, 1e-6f);
    // Maps -50 dB to 0 and -18 dB to 1: a level of 0.01 is -40 dB and gives 0.3125. The floor
    // keeps the logarithm finite.
    target = std::clamp((20 * std::log10(l) + 50) * 0.03125f, 0.0f, 1.0f);
  }
  chase(s.level_spring, target, 41.8879013f, dt);
  chase(s.energy_spring, target, 6.28318548f, dt);
  retarget(s.rec, phase == OrbPhase::Starting || phase == OrbPhase::Listening ? 1.0f : 0.0f, now);
  const float rec = tween_value(s.rec, now);
  retarget(s.work, phase == OrbPhase::Transcribing ? 1.0f : 0.0f, now);
  const float work = tween_value(s.work, now);
  if (s.last && now > *s.last) {
    const double h = std::min(now - *s.last, 0.1);
    const double E = std::exp(h / -0.15);
    s.phase += double(0.35f + 0.8f * rec + 0.6f * work + 0.3f * s.energy_spring.position) * h;
    if (phase == OrbPhase::Transcribing) {
      s.curl = s.curl + (1 - E) * (1 - s.curl);
      s.spin += h * 2.6 * s.curl;
    } else {
      const double goal = s.spin > 0 ? 1 : 0;
      s.curl = s.curl + (1 - E) * (goal - s.curl);
      if (s.spin > 0) {
        // The ring completes its turn before it uncurls.
        const double G = kTwoPi * std::ceil(s.spin / kTwoPi);
        // Heads for the next full turn, slowing as it nears but at no less than 4 radians per
        // second, so it arrives. A spin of 7 aims for about 12.57. A full turn looks like 0, so
        // the reset is not seen, and it lets the curl's goal drop to 0.
        s.spin = std::min(s.spin + h * std::max((G - s.spin) * 8, 4.0), G);
        if (s.spin >= G - 0.002) s.spin = 0;
      }
    }
  }
  if (!s.last || now > *s.last) s.last = now;
  if (phase != OrbPhase::Idle) {
    s.idle_since.reset();
  } else if (!s.idle_since) {
    s.idle_since = now;
  }
  OrbStep out;
  out.frame = OrbFrame{size,
                       float(std::fmod(s.phase, 3600.0)),
                       s.level_spring.position,
                       s.energy_spring.position,
                       rec,
                       work,
                       float(std::fmod(s.spin, kTwoPi)),
                       float(s.curl)};
  // Drawing goes on for 3 seconds after going idle, so the closing motion can play out.
  out.animating = phase != OrbPhase::Idle || (s.idle_since && now - *s.idle_since < 3.0);
  return out;
}

OrbStep step_orb(OrbState& state, float size, OrbPhase phase, float level) {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - state.origin).count();
  return step_orb_at(state, now, size, phase, level);
}

}  // namespace nolm::devaze
