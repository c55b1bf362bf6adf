/*
 * Turns display, work-area and root-window measures into the places and sizes of the overlay's
 * windows, and tells whether a path names the main program. The display is measured in points but
 * the work area and the root window in device pixels, so those two are divided by screen_scale
 * before they are used with points. The functions keep no state between calls.
 */
#include "win/screen.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace nolm::devaze {

PointRect window_bounds(const ScreenInfo& screen, Placement placement, float w, float h,
                        bool flush) {
  if (!screen.display) {
    // The toolkit knows no display: centred on the root window, if known.
    if (!screen.root) return {0, 0, w, h};
    const float scale = screen_scale(screen);
    return {(screen.root->x + screen.root->w * 0.5f) / scale - w * 0.5f,
            (screen.root->y + screen.root->h * 0.5f) / scale - h * 0.5f, w, h};
  }
  const PointRect& d = *screen.display;
  float top = d.y, bottom = d.y + d.h;
  if (screen.work_area) {
    const float scale = screen_scale(screen);
    // Clamped to the display, so a work area that reaches beyond it does not widen the usable
    // range. A work area starting at pixel 64 with scale 2 gives a top of 32 points.
    top = std::max(screen.work_area->y / scale, d.y);
    bottom = std::min((screen.work_area->y + screen.work_area->h) / scale, d.y + d.h);
  }
  const float x = d.x + d.w * 0.5f - w * 0.5f;
  const float margin = flush ? 0.0f : 8.0f;
  // The margin counts at the bottom alone: with bottom 1080 and h 40, y is 1032, or 1040 when
  // flush.
  const float y = placement == Placement::Top ? top : bottom - h - margin;
  return {x, y, w, h};
}

PointRect primary_display_bounds(const ScreenInfo& screen) {
  if (screen.display) return *screen.display;
  constexpr float w = 1280, h = 800;
  if (!screen.root) return PointRect{0, 0, w, h};
  const float scale = screen_scale(screen);
  const float cx = (screen.root->x + screen.root->w * 0.5f) / scale;
  const float cy = (screen.root->y + screen.root->h * 0.5f) / scale;
  return PointRect{cx - w * 0.5f, cy - h * 0.5f, w, h};
}

std::optional<std::pair<int32_t, int32_t>> display_pixels(const ScreenInfo& screen) {
  if (!screen.display) return std::nullopt;
  const auto w = int32_t(std::lround(screen.display->w * screen.scale));
  const auto h = int32_t(std::lround(screen.display->h * screen.scale));
  if (w < 1 || h < 1) return std::nullopt;
  return std::pair{w, h};
}

float screen_scale(const ScreenInfo& screen) { return screen.scale > 0 ? screen.scale : 1; }

float work_area_height(const ScreenInfo& screen) {
  float display = screen.display ? screen.display->h : std::numeric_limits<float>::max();
  if (!screen.work_area) return display;
  const float scale = screen_scale(screen);
  const float area = screen.work_area->h / scale;
  // std::min would return a NaN given as its first argument, because comparisons with NaN are
  // false.
  if (std::isnan(display)) return area;
  return std::min(display, area);
}

bool is_app_executable(std::string_view path) {
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The kernel marks a replaced executable's link.
  constexpr std::string_view deleted = " (deleted)";
  // Matters for a name without an extension: "nolm (deleted)" has no dot to cut at and would match
  // nothing below.
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return name == "nolm" || name == "nolm-dev" || name == "nolm-app";
}

}  // namespace nolm::devaze
