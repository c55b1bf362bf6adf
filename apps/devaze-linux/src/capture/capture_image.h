#pragma once
// The screenshot's raster and the ink drawn on it. Coordinates are physical
// pixels of the grabbed image, origin at its top-left corner.

#include <cstdint>
#include <vector>

namespace nolm::devaze {

enum class ColourSpace : uint8_t { Srgb };

// 8-bit RGBA, rows top first, no padding; grabbed images have alpha 255.
struct CaptureImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4
  ColourSpace colour_space = ColourSpace::Srgb;
  bool empty() const { return width == 0 || height == 0; }
};

struct CapturePoint {
  float x = 0, y = 0;
  friend bool operator==(const CapturePoint&, const CapturePoint&) = default;
};

struct CaptureRect {
  float x = 0, y = 0, w = 0, h = 0;
  // Edges included.
  bool contains(CapturePoint p) const {
    return x <= p.x && p.x <= x + w && y <= p.y && p.y <= y + h;
  }
  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

struct Stroke {
  std::vector<CapturePoint> points;
  uint64_t id = 0;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

// The ink's colour, #FF3B30.
inline constexpr uint8_t kInkRed = 255, kInkGreen = 59, kInkBlue = 48;

// The region (rounded, clamped to the image) cut out with the strokes
// painted on, later ones over earlier ones: solid within 1.5 px of a
// stroke's centre line, fading to nothing at 2.5 px. A region that starts
// beyond the right or bottom edge gives an empty image.
CaptureImage cut_capture(const CaptureImage& source, const std::vector<Stroke>& strokes,
                         CaptureRect region);

}  // namespace nolm::devaze
