/*
 * Records pointer input as strokes in physical pixels and works out which part of the screen
 * surrounds them. A press opens a stroke, moves append to the newest one and a release closes it,
 * all tied together by `stroke_in_progress`. The remaining functions only read strokes, so they
 * work on any list.
 */
#include "capture/ink_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace nolm::devaze {

bool start_ink_stroke(InkSession& ink, CapturePoint at) {
  if (!ink.drawing) return false;
  ++ink.next_stroke_id;
  ink.stroke_in_progress = true;
  ink.strokes.push_back(
      Stroke{{CapturePoint{at.x * ink.scale, at.y * ink.scale}}, ink.next_stroke_id});
  return true;
}

void ink_pointer_move(InkSession& ink, CapturePoint at) {
  const CapturePoint p{at.x * ink.scale, at.y * ink.scale};
  ink.cursor = p;
  if (ink.stroke_in_progress && !ink.strokes.empty()) ink.strokes.back().points.push_back(p);
}

bool end_ink_stroke(InkSession& ink) { return std::exchange(ink.stroke_in_progress, false); }

std::optional<CaptureRect> ink_crop_rect(const std::vector<Stroke>& strokes, float screen_w,
                                         float screen_h) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  float left = inf, top = inf, right = -inf, bottom = -inf;
  bool any = false;
  for (const Stroke& s : strokes) {
    float x0 = inf, y0 = inf, x1 = -inf, y1 = -inf;
    for (const CapturePoint& p : s.points) {
      // NaN compares false both ways: std::fmin/fmax skip it.
      x0 = std::fmin(x0, p.x);
      x1 = std::fmax(x1, p.x);
      y0 = std::fmin(y0, p.y);
      y1 = std::fmax(y1, p.y);
    }
    // A stroke without a usable point keeps its infinite bounds, so the comparison fails and it is
    // skipped.
    if (!(x0 <= x1) || !(y0 <= y1)) continue;
    any = true;
    left = std::min(left, x0 - 4);
    top = std::min(top, y0 - 4);
    right = std::max(right, x1 + 4);
    bottom = std::max(bottom, y1 + 4);
  }
  if (!any) return std::nullopt;
  // One point at (300, 100) on a 1920 x 1080 screen gives the box 296..304 by 96..104, and the
  // result is x 136, y 0, width 328, height 264.
  const float x0 = std::floor(std::max(left - 160, 0.0f));
  const float y0 = std::floor(std::max(top - 160, 0.0f));
  const float x1 = std::ceil(std::min(right + 160, screen_w));
  const float y1 = std::ceil(std::min(bottom + 160, screen_h));
  // Ink wholly off screen ends here, as clamping leaves the far edge before the near one.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return CaptureRect{x0, y0, x1 - x0, y1 - y0};
}

std::vector<Stroke> offset_strokes(const std::vector<Stroke>& strokes, CapturePoint origin) {
  std::vector<Stroke> out = strokes;
  for (Stroke& s : out)
    for (CapturePoint& p : s.points) {
      p.x -= origin.x;
      p.y -= origin.y;
    }
  return out;
}

}  // namespace nolm::devaze
