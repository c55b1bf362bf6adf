/*
 * Turns HSL values and 24-bit numbers into float colours, and those into bytes, packed pixels or
 * hex text. Clamping waits for the byte step, so float channels may lie outside 0..1 until then.
 */
#include "view/colour.h"

#include <algorithm>
#include <cmath>

namespace nolm::devaze::view {

namespace {

// Wraps `t` by one turn at most, enough for a hue in 0..1 shifted by a third.
float hue_channel(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0f / 6) return p + (q - p) * 6 * t;
  if (t < 0.5f) return q;
  if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
  return p;
}

uint8_t byte_of(float v) {
  float scaled = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f);
  return uint8_t(std::clamp(scaled, 0.0f, 255.0f));
}

}  // namespace

// Pure red, hsla(0, 1, 0.5, a), gives q = 1 and p = 0, hence red 1 with green and blue 0.
Colour hsla(float h, float s, float l, float a) {
  if (s == 0) return {l, l, l, a};
  float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  float p = 2 * l - q;
  return {hue_channel(p, q, h + 1.0f / 3), hue_channel(p, q, h), hue_channel(p, q, h - 1.0f / 3),
          a};
}

Colour rgb(uint32_t value) {
  return {float((value >> 16) & 0xFF) / 255, float((value >> 8) & 0xFF) / 255,
          float(value & 0xFF) / 255, 1};
}

Rgba8 to_rgba8(const Colour& c) { return {byte_of(c.r), byte_of(c.g), byte_of(c.b), byte_of(c.a)}; }

uint32_t pack_rgba(const Rgba8& c) {
  return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
}

std::string colour_text(const Rgba8& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "#";
  for (uint8_t v : {c.r, c.g, c.b}) {
    text += kHex[v >> 4];
    text += kHex[v & 0xF];
  }
  return text;
}

}  // namespace nolm::devaze::view
