/*
 * Computes the orb's pixels from one frame's numbers, keeping no state between calls. draw_orb
 * first derives the values that hold for the whole frame, then works out for each pixel the disc's
 * coverage, its body colour and the light of the line crossing it, and adds them up. Distances are
 * in units of half the frame's size, so the shapes scale with it. The noise and colour helpers
 * feed that loop; the number parser and the byte conversion stand apart from it.
 */
#include "orb/orb_draw.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace nolm::devaze {

namespace {

struct Rgb {
  float r, g, b;
};

float clampf(float v, float a, float b) { return std::min(std::max(v, a), b); }
// Smooth step from 0 to 1, flat at both ends; it expects u within 0 to 1, so callers clamp first
// or pass a fraction.
float sm(float u) { return u * u * (3 - 2 * u); }
float frac(float v) { return v - std::floor(v); }
// A parabola that is 1 at c and reaches 0 at a distance of w on either side.
float bump(float v, float c, float w) {
  const float q = (v - c) / w;
  return std::max(0.0f, 1 - q * q);
}
Rgb spectrum(float v) {
  return {0.12f + 0.85f * (bump(v, 0.15f, 0.32f) + 0.35f * bump(v, 0.95f, 0.12f)),
          0.12f + 0.85f * bump(v, 0.42f, 0.22f), 0.12f + 0.85f * bump(v, 0.78f, 0.25f)};
}
// A repeatable pseudo-random value for a grid corner: neighbouring cells get the same number for a
// shared corner, which keeps value_noise free of seams.
float hash(float i, float j) {
  const float a = frac(i * 123.34f), b = frac(j * 456.21f);
  const float D = a * (a + 45.32f) + b * (b + 45.32f);
  return frac((a + D) * (b + D));
}
float value_noise(float X, float Y) {
  const float i = std::floor(X), j = std::floor(Y);
  const float wx = sm(frac(X)), wy = sm(frac(Y));
  const float low = hash(i, j) + (hash(i + 1, j) - hash(i, j)) * wx;
  const float high = hash(i, j + 1) + (hash(i + 1, j + 1) - hash(i, j + 1)) * wx;
  return low + (high - low) * wy;
}
// Rounds to the nearest step: 0.5 gives 128, and 1 gives 255.5, which the clamp brings back to
// 255.
uint8_t byte_of(float v) { return uint8_t(clampf(v * 255 + 0.5f, 0, 255)); }

}  // namespace

std::vector<uint8_t> draw_orb(const OrbFrame& f, uint32_t n) {
  n = std::min(n, kOrbMaxPixels);
  std::vector<uint8_t> out(size_t(n) * n * 4, 0);
  if (n == 0) return out;
  const float S = f.size, R = S / 2;
  // 1 for sizes up to 30, 0 from 46 on, and 0.5 at 38; it blends in the simpler, brighter look of
  // a small orb.
  const float small = 1 - sm(clampf((S - 30) / 16, 0, 1));
  const float c = sm(clampf(f.curl, 0, 1));
  const float h0 = 0.06f + 0.72f * c;
  const bool ring = c > 0.001f;
  // The line is an arc of radius rho centred at k on the v axis. At full curl rho is 0.78 and k is
  // 0, a circle around the disc's centre; as c falls the radius grows, and below the threshold a
  // straight line stands in, avoiding a division by zero.
  const float rho = ring ? 0.78f / c : 0, k = ring ? h0 - rho : 0;
  // The edge fades over 4 / S, which is 2 points whatever the size.
  const float e0 = 0.95f - 4 / S;
  const float A = 0.7f - 0.12f * small;
  // Keeps the thread's width from going below 0.9 point, so it stays visible when small: 0.075 at
  // size 24.
  const float g = std::max(1.8f / S, 0.022f);
  const float W =
      (1 + 0.35f * small) * (1 - 0.35f * c) * (0.17f + 0.05f * f.energy + 0.02f * f.level);
  const float L = 0.42f + 0.12f * f.energy;
  const float B = 0.6f + 0.25f * f.rec + 0.4f * f.energy + 0.25f * f.level + 0.3f * c;
  const float cs = std::cos(f.spin), sn = std::sin(f.spin);
  for (uint32_t row = 0; row < n; ++row) {
    const float y = ((float(row) + 0.5f) * S / float(n) - R) / R;
    for (uint32_t col = 0; col < n; ++col) {
      const float x = ((float(col) + 0.5f) * S / float(n) - R) / R;
      const float d = std::sqrt(x * x + y * y);
      const float alpha = 1 - sm(clampf((d - e0) / (0.95f - e0), 0, 1));
      // Written as a negation so that a NaN, which a size of 0 produces, is skipped as well; the
      // pixel stays zero.
      if (!(alpha > 0)) continue;
      float nx = 1, ny = 0;
      if (d > 0.0001f) nx = x / d, ny = y / d;
      const float lit = clampf(0.6507914f * nx + 0.7592566f * ny, 0, 1);
      const float shade = (lit + 0.5f) + (1 - (lit + 0.5f)) * small;
      const float rim = sm(clampf((d - A) / (0.95f - A), 0, 1));
      const float p = clampf((d - 0.8f) / 0.14f, 0, 1);
      const float side = std::min(std::max(0.0f, -1.2f * nx), 1.0f);
      const float edge = side * rim * 0.45f * (1 - small);
      const float glow = rim * (0.06f + 0.28f * small) * shade;
      const float base = (0.03f + 0.07f * small * (1 - 0.4f * (y + 1))) * (1 + 0.2f * f.rec);
      const float gx = x + 0.42f, gy = y + 0.48f;
      const float glint = 0.7f * small * std::exp((gx * gx + gy * gy) / -0.018f);
      const Rgb sp = spectrum(p);
      const Rgb body{sp.r * edge + glow + base + glint, sp.g * edge + glow + base + glint,
                     sp.b * edge + glow + base + glint};

      // Turns the pixel into the line's own axes, so spin rotates the line while the disc's
      // lighting stays put.
      const float u = x * cs + y * sn, v = y * cs - x * sn;
      float along, across;
      if (ring) {
        along = rho * std::atan2(u, v - k);
        across = std::sqrt(u * u + (v - k) * (v - k)) - rho;
      } else {
        along = u;
        across = v - h0;
      }
      const float wave =
          (std::sin(2.4f * along - 2.1f * f.t) * (0.06f + 0.1f * f.energy + 0.03f * f.level) +
           std::sin(4.1f * along - 3 * f.t + 1) * (0.015f + 0.05f * f.energy)) *
          (1 - 0.75f * c);
      const float nd = across - wave, wd = nd / W;
      const float ea = (along + 0.08f) / L;
      const float env = std::exp(-(ea * ea));
      const float shimmer = 0.8f + 0.4f * value_noise(4 * along + 0.6f * f.t, 0.3f * f.t);
      // Has no effect on the straight line. At full curl the brightness runs from 0.35 at one end
      // of the ring to 1.45 at the other, giving it a head and a tail.
      const float taper = 1 + c * (1.1f * sm(clampf((along - 0.7f) / -1.2f, 0, 1)) - 0.65f);
      const float I = shimmer * B * taper * (1 + 0.15f * small);
      Rgb C = spectrum(clampf(0.42f * wd + 0.45f, 0, 1));
      C.r = C.r + (clampf(1.35f * C.r - 0.18f, 0, 1) - C.r) * small;
      C.g = C.g + (clampf(1.35f * C.g - 0.18f, 0, 1) - C.g) * small;
      C.b = C.b + (clampf(1.35f * C.b - 0.18f, 0, 1) - C.b) * small;
      const float core = 1.3f * std::exp(-1.3f * wd * wd) * env;
      const float bn = nd + 0.15f, ba = along + 0.06f;
      const float blob =
          std::exp((bn * bn + ba * ba) / -0.08f) * (1 - 0.8f * c) * (1 - 0.5f * small);
      const float wob = -0.04f * std::sin(3.2f * along + 0.8f - 2.1f * f.t) * (1 - 0.75f * c);
      const float ends =
          sm(clampf((along + 0.6f) / 0.35f, 0, 1)) * sm(clampf((along - 0.75f) / -0.4f, 0, 1));
      const float tn = nd - 0.05f + wob;
      const float thread = 1.4f * std::exp(-(tn * tn) / (g * g)) * ends * (1 - 0.45f * small);
      const float hq = (nd - 0.2f) / 0.12f;
      const float halo = 0.35f * std::exp(-(hq * hq)) * env;
      const Rgb line{blob + C.r * core + thread + 0.35f * halo,
                     0.7f * blob + C.g * core + 0.98f * thread + 0.4f * halo,
                     0.3f * blob + C.b * core + 0.95f * thread + halo};
      uint8_t* px = out.data() + (size_t(row) * n + col) * 4;
      // Colours are clamped before the multiplication by alpha, so none can exceed alpha, as the
      // premultiplied format requires.
      px[0] = byte_of(clampf(body.b + I * line.b, 0, 1) * alpha);
      px[1] = byte_of(clampf(body.g + I * line.g, 0, 1) * alpha);
      px[2] = byte_of(clampf(body.r + I * line.r, 0, 1) * alpha);
      px[3] = byte_of(alpha);
    }
  }
  return out;
}

std::optional<float> decimal_float(std::string_view text) {
  // from_chars takes a "-" but not a "+"; a sign after the "+" is no number.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "1.5x", an empty text and a lone "+" are all refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Because the colours are premultiplied, dropping alpha is all it takes to lay the orb over black.
std::vector<uint8_t> bgra_to_rgb(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> out(bgra.size() / 4 * 3);
  for (size_t i = 0, o = 0; i + 3 < bgra.size(); i += 4, o += 3) {
    out[o] = bgra[i + 2];
    out[o + 1] = bgra[i + 1];
    out[o + 2] = bgra[i];
  }
  return out;
}

}  // namespace nolm::devaze
