#pragma once
// Colours of the overlay's views: hue, saturation, lightness and alpha in
// 0..1, or 24-bit RGB numbers taken as opaque. Stored as straight RGBA.

#include <cstdint>
#include <string>

namespace nolm::devaze::view {

struct Colour {
  float r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

Colour hsla(float h, float s, float l, float a);
Colour rgb(uint32_t rgb);
inline Colour white(float alpha) { return {1, 1, 1, alpha}; }
inline Colour black(float alpha) { return {0, 0, 0, alpha}; }

struct Rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Each channel clamped to 0..1, times 255, rounded.
Rgba8 to_rgba8(const Colour& colour);
// red | green << 8 | blue << 16 | alpha << 24
uint32_t pack_rgba(const Rgba8& c);
// "#rrggbb" in lower-case hex, without the alpha.
std::string colour_text(const Rgba8& c);

}  // namespace nolm::devaze::view
