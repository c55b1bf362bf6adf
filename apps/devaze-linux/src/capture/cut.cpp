/*
 * Cuts a region out of a screenshot and paints the ink onto the copy, leaving the source
 * unchanged. cut_capture rounds and clamps the region, copies its rows, then hands the strokes one
 * by one to paint_stroke. That function first records each pixel's distance to the nearest segment
 * and only then blends the ink, once per pixel, using the scratch buffer that cut_capture shares
 * between strokes.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "capture/capture_image.h"

namespace nolm::devaze {

namespace {

// Half away from zero; negative and NaN give 0, too large the largest.
uint32_t round_to_u32(float v) {
  if (!(v > 0)) return 0;
  const float r = std::round(v);
  // The float literal is really 4294967296, and converting a value that large to uint32_t would be
  // undefined.
  if (r >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(r);
}

float segment_distance(float cx, float cy, CapturePoint a, CapturePoint b) {
  const float bx = b.x - a.x, by = b.y - a.y;
  float t = ((cx - a.x) * bx + (cy - a.y) * by) / std::max(bx * bx + by * by, 0.0001f);
  t = std::clamp(t, 0.0f, 1.0f);
  const float dx = cx - (a.x + t * bx), dy = cy - (a.y + t * by);
  return std::sqrt(dx * dx + dy * dy);
}

uint8_t blend(float a, uint8_t ink, uint8_t old) {
  // At a = 0.5, ink 255 over 100 gives 177.5, which rounds to 178.
  const float v = std::round(a * float(ink) + float(old) * (1 - a));
  return uint8_t(std::clamp(v, 0.0f, 255.0f));
}

// The nearest segment's distance for every pixel of the stroke's box. Each
// segment visits only the pixels its own ink can reach, so a long stroke
// costs its length, not its length times its box.
void paint_stroke(CaptureImage& cut, const Stroke& stroke, uint32_t x0, uint32_t y0,
                  std::vector<float>& nearest) {
  if (stroke.points.empty()) return;
  std::vector<CapturePoint> pts;
  pts.reserve(stroke.points.size());
  float min_x = std::numeric_limits<float>::infinity(), max_x = -min_x;
  float min_y = min_x, max_y = -min_x;
  for (const CapturePoint& p : stroke.points) {
    // Shifted by the rounded origin, the one the rows were copied from, so the ink lines up with
    // the copied pixels.
    pts.push_back({p.x - float(x0), p.y - float(y0)});
    if (!std::isnan(p.x)) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    if (!std::isnan(p.y)) min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  // The bounds stay at their infinities when no point has a usable x or y, and there is nothing to
  // paint.
  if (!(max_x >= min_x) || !(max_y >= min_y)) return;
  auto lower = [](float v) { return int64_t(std::max(0.0f, std::floor(v))); };
  auto upper = [](float v, uint32_t limit) {
    const float c = std::ceil(v);
    return c <= 0 ? int64_t(0) : int64_t(std::min(c, float(limit)));
  };
  const int64_t c0 = lower(min_x - 4 - float(x0)), c1 = upper(max_x + 4 - float(x0), cut.width);
  const int64_t r0 = lower(min_y - 4 - float(y0)), r1 = upper(max_y + 4 - float(y0), cut.height);
  if (c0 >= c1 || r0 >= r1) return;
  const int64_t box_w = c1 - c0, box_h = r1 - r0;
  // Infinity means no segment has reached the pixel; assign also wipes the previous stroke's
  // distances from the reused buffer.
  nearest.assign(size_t(box_w * box_h), std::numeric_limits<float>::infinity());
  auto visit = [&](CapturePoint a, CapturePoint b) {
    // Beyond 2.5 px the coverage is 0; the margin keeps the rounding safe.
    const float lo_x = std::min(a.x, b.x) - 3, hi_x = std::max(a.x, b.x) + 3;
    const float lo_y = std::min(a.y, b.y) - 3, hi_y = std::max(a.y, b.y) + 3;
    // This catches a NaN in a. One in b makes the distance NaN, which fails d < slot below, so
    // that segment leaves no ink either.
    if (std::isnan(lo_x) || std::isnan(lo_y)) return;
    // The limits are applied as floats before the cast, since a far-off coordinate might not fit
    // int64_t. A segment outside the box yields an empty range.
    const int64_t i0 = std::max(c0, int64_t(std::floor(std::max(lo_x, float(c0)))));
    const int64_t i1 = std::min(c1, int64_t(std::ceil(std::min(hi_x, float(c1)))));
    const int64_t j0 = std::max(r0, int64_t(std::floor(std::max(lo_y, float(r0)))));
    const int64_t j1 = std::min(r1, int64_t(std::ceil(std::min(hi_y, float(r1)))));
    for (int64_t j = j0; j < j1; ++j) {
      float* row = nearest.data() + (j - r0) * box_w;
      for (int64_t i = i0; i < i1; ++i) {
        // Distances are measured from the pixel's centre, hence the half.
        const float d = segment_distance(float(i) + 0.5f, float(j) + 0.5f, a, b);
        float& slot = row[i - c0];
        if (d < slot) slot = d;
      }
    }
  };
  if (pts.size() == 1) {
    visit(pts[0], pts[0]);
  } else {
    for (size_t k = 1; k < pts.size(); ++k) visit(pts[k - 1], pts[k]);
  }
  for (int64_t j = r0; j < r1; ++j) {
    const float* row = nearest.data() + (j - r0) * box_w;
    uint8_t* px = cut.pixels.data() + (size_t(j) * cut.width + size_t(c0)) * 4;
    for (int64_t i = c0; i < c1; ++i, px += 4) {
      // Distance 1.5 gives 1, 2 gives 0.5, and 2.5 or more, infinity included, gives 0. Blending
      // from the nearest distance keeps the soft edge even where segments of one stroke overlap;
      // blending per segment would thicken it at the joints.
      const float a = std::clamp(2.5f - row[i - c0], 0.0f, 1.0f);
      if (!(a > 0)) continue;
      px[0] = blend(a, kInkRed, px[0]);
      px[1] = blend(a, kInkGreen, px[1]);
      px[2] = blend(a, kInkBlue, px[2]);
      px[3] = 255;
    }
  }
}

}  // namespace

CaptureImage cut_capture(const CaptureImage& source, const std::vector<Stroke>& strokes,
                         CaptureRect region) {
  const uint32_t W = source.width, H = source.height;
  const uint32_t x0 = round_to_u32(std::max(region.x, 0.0f));
  const uint32_t y0 = round_to_u32(std::max(region.y, 0.0f));
  uint32_t w = round_to_u32(region.w), h = round_to_u32(region.h);
  // Checking x0 against W first keeps the unsigned subtraction from wrapping.
  w = x0 >= W ? 0 : std::min(w, W - x0);
  h = y0 >= H ? 0 : std::min(h, H - y0);
  // A region thinner than half a pixel still yields one pixel. One starting past the edge stays
  // empty: with W = 800 and x0 = 900, sx is 800 and the width is min(1, 0) = 0.
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  const uint32_t sx = std::min(x0, W), sy = std::min(y0, H);
  CaptureImage cut;
  cut.width = std::min(w, W - sx);
  cut.height = std::min(h, H - sy);
  cut.colour_space = source.colour_space;
  cut.pixels.resize(size_t(cut.width) * cut.height * 4);
  for (uint32_t row = 0; row < cut.height; ++row) {
    std::memcpy(cut.pixels.data() + size_t(row) * cut.width * 4,
                source.pixels.data() + (size_t(sy + row) * W + sx) * 4, size_t(cut.width) * 4);
  }
  if (cut.empty()) return cut;
  std::vector<float> nearest;
  for (const Stroke& stroke : strokes) paint_stroke(cut, stroke, x0, y0, nearest);
  return cut;
}

}  // namespace nolm::devaze
