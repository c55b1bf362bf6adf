#pragma once
// The screen measures the overlay's windows are placed by, and the rules
// that place them. Qt-free: the window layer reads the display, the work
// area (_NET_WORKAREA on the root window) and the scale, and hands them in.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "prefs/prefs.h"

namespace nolm::devaze {

struct PointRect {
  float x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PointRect&, const PointRect&) = default;
};

struct ScreenInfo {
  // The primary display in points; none without one.
  std::optional<PointRect> display;
  // The work area in device pixels; none when it cannot be read.
  std::optional<PointRect> work_area;
  float scale = 1;  // device pixels per point
  // The root window in device pixels, which a window is centred on when the
  // toolkit reports no display; none when it cannot be read.
  std::optional<PointRect> root;
};

// Centred on the display, at the usable top, or with its bottom edge on the
// usable bottom (8 points above it unless `flush`); without a display,
// centred on the root window (at the origin when that is unknown too).
PointRect window_bounds(const ScreenInfo& screen, Placement placement, float w, float h,
                        bool flush);

// The primary display in points; without one, 1280 x 800 points centred on
// the root window (at the origin when that is unknown too).
PointRect primary_display_bounds(const ScreenInfo& screen);
// The display's size in physical pixels (its points times the scale); none
// without a display or below one pixel.
std::optional<std::pair<int32_t, int32_t>> display_pixels(const ScreenInfo& screen);

// Device pixels per point; 1 when the scale is unknown or not positive.
float screen_scale(const ScreenInfo& screen);

// The smaller of the display's height and the work area's, in points.
float work_area_height(const ScreenInfo& screen);

// Whether an executable path is the main program's: its file name without
// the last extension, A to Z lower-cased, is "nolm", "nolm-dev" or
// "nolm-app".
bool is_app_executable(std::string_view path);

}  // namespace nolm::devaze
