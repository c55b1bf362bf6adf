#pragma once
// The path of a saved capture flying into the pill or the panel: from the
// captured region to a thumbnail within 96 × 72 points, eased, in half a
// second. Qt-free; the flow runs the frames and the window layer moves the
// window.

#include <chrono>
#include <cstdint>
#include <optional>

#include "capture/capture_image.h"
#include "prefs/prefs.h"
#include "win/screen.h"

namespace nolm::devaze {

// Solves x(s) = t by at most eight Newton steps from s = t, then y(s), for
// the cubic Bézier from (0, 0) to (1, 1) with inner points (x1, y1), (x2, y2).
float ease_cubic_bezier(float t, float x1, float y1, float x2, float y2);
// The flight's curve: (0.3, 0) and (0.2, 1).
inline float flight_ease(float t) { return ease_cubic_bezier(t, 0.3f, 0, 0.2f, 1); }

// A point or a size in points.
struct FlightVec {
  float x = 0, y = 0;
  friend bool operator==(const FlightVec&, const FlightVec&) = default;
};

struct FlightPath {
  // The captured rectangle, in points.
  FlightVec start_origin;
  FlightVec start_size;
  FlightVec end_size;  // the thumbnail within 96 × 72
  FlightVec target;    // where the window's centre arrives
  float scale = 1;
  // The flying window's native handle, when it could be fetched; without
  // one nothing is moved.
  std::optional<uint64_t> window;
  std::chrono::steady_clock::time_point started;  // once the window is open
};

struct PixelRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// `region` in physical pixels; `display` the primary display in points.
FlightPath plan_flight(CaptureRect region, float scale, PointRect display, Placement placement,
                       bool panel_open);
// The window's rectangle in physical pixels at time fraction t (0..1).
PixelRect flight_frame(const FlightPath& path, float t);

}  // namespace nolm::devaze
