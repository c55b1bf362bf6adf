/*
 * Computes the flying thumbnail's path and its rectangle at a given moment. plan_flight converts
 * the region from physical pixels to points and fixes the end size and target; flight_frame
 * interpolates between the two ends and converts back to pixels with the same scale.
 */
#include "capture/flight.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nolm::devaze {

namespace {

// Half away from zero, saturating; NaN gives 0.
int32_t to_i32(float v) {
  if (std::isnan(v)) return 0;
  // Double holds both int32_t limits exactly, which float does not.
  const double r = std::round(double(v));
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

}  // namespace

float ease_cubic_bezier(float t, float x1, float y1, float x2, float y2) {
  float s = t;
  for (int i = 0; i < 8; ++i) {
    const float u = 1 - s;
    const float x = 3 * x1 * s * u * u + 3 * x2 * s * s * u + s * s * s;
    const float d = 3 * x1 * u * u + 6 * (x2 - x1) * s * u + 3 * (1 - x2) * s * s;
    // A nearly flat curve would make the Newton step divide by almost zero, so the current s is
    // kept.
    if (std::abs(d) < 1e-6f) break;
    s = std::clamp(s - (x - t) / d, 0.0f, 1.0f);
  }
  const float u = 1 - s;
  return 3 * y1 * s * u * u + 3 * y2 * s * s * u + s * s * s;
}

FlightPath plan_flight(CaptureRect region, float scale, PointRect display, Placement placement,
                       bool panel_open) {
  FlightPath path;
  path.scale = scale > 0 ? scale : 1;
  const float k = path.scale;
  path.start_origin = {region.x / k, region.y / k};
  // The minimum of one pixel keeps the ratio below from dividing by zero.
  path.start_size = {std::max(region.w, 1.0f) / k, std::max(region.h, 1.0f) / k};
  // Fits 96 × 72 and never grows.
  const float ratio = std::min({96 / path.start_size.x, 72 / path.start_size.y, 1.0f});
  path.end_size = {path.start_size.x * ratio, path.start_size.y * ratio};
  path.target.x = display.x + display.w * 0.5f;
  if (placement == Placement::Top) {
    path.target.y = display.y + (panel_open ? 70 : 20);
  } else {
    path.target.y = display.y + display.h - (panel_open ? 120 : 40);
  }
  return path;
}

PixelRect flight_frame(const FlightPath& path, float t) {
  const float e = flight_ease(std::clamp(t, 0.0f, 1.0f));
  const FlightVec& origin = path.start_origin;
  const FlightVec& size = path.start_size;
  const float w = size.x + (path.end_size.x - size.x) * e;
  const float h = size.y + (path.end_size.y - size.y) * e;
  // The centre is interpolated, not the corner, so the window shrinks around its moving middle and
  // ends centred on the target.
  const float c0x = origin.x + size.x * 0.5f, c0y = origin.y + size.y * 0.5f;
  const float cx = c0x + (path.target.x - c0x) * e;
  const float cy = c0y + (path.target.y - c0y) * e;
  const float k = path.scale;
  PixelRect out{to_i32((cx - w * 0.5f) * k), to_i32((cy - h * 0.5f) * k), to_i32(k * w),
                to_i32(k * h)};
  // Rounding can bring a thin side to 0, so each side is kept at one pixel or more.
  if (out.w < 1) out.w = 1;
  if (out.h < 1) out.h = 1;
  return out;
}

}  // namespace nolm::devaze
