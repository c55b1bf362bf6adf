/*
 * Implements the capture overlay's editing as plain functions over one CaptureState. A press picks
 * one of three gestures (move a stroke, draw a new one, drag out a region), capture_drag_to
 * advances it and capture_release ends it. Edits to the ink first push a copy of the whole stroke
 * list, which capture_undo puts back. The selected, hovered and moving fields are indices into
 * that list, so code that replaces or shortens it has to reset or recheck them.
 */
#include "capture/capture_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nolm::devaze {

namespace {

float distance_to_segment(CapturePoint p, CapturePoint a, CapturePoint b) {
  const float bx = b.x - a.x, by = b.y - a.y;
  // The floor on the squared length avoids 0/0 when both ends coincide, as for a single-point
  // stroke; t is then 0 and the result is the distance to a. For a segment from (0, 0) to (10, 0)
  // and p at (13, 4), t is clamped from 1.3 to 1 and the distance is 5.
  float t = ((p.x - a.x) * bx + (p.y - a.y) * by) / std::max(bx * bx + by * by, 0.0001f);
  t = std::clamp(t, 0.0f, 1.0f);
  const float dx = p.x - (a.x + t * bx), dy = p.y - (a.y + t * by);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

std::optional<size_t> hit_test_strokes(const std::vector<Stroke>& strokes, CapturePoint p) {
  for (size_t i = strokes.size(); i-- > 0;) {
    const auto& pts = strokes[i].points;
    if (pts.empty()) continue;
    if (pts.size() == 1) {
      if (distance_to_segment(p, pts[0], pts[0]) <= 10) return i;
      continue;
    }
    for (size_t k = 1; k < pts.size(); ++k)
      if (distance_to_segment(p, pts[k - 1], pts[k]) <= 10) return i;
  }
  return std::nullopt;
}

void begin_stroke(CaptureState& s, CapturePoint p) {
  // Incremented before use, so the first stroke gets id 1; undo does not wind the counter back.
  ++s.next_stroke_id;
  s.strokes.push_back(Stroke{{p}, s.next_stroke_id});
}

void delete_selected_stroke(CaptureState& s) {
  if (!s.selected || *s.selected >= s.strokes.size()) return;
  s.undo.push_back(s.strokes);
  s.strokes.erase(s.strokes.begin() + std::ptrdiff_t(*s.selected));
  s.selected.reset();
}

void set_capture_selection(CaptureState& s, CaptureRect r) {
  s.selection = r;
  s.strokes.clear();
  // Undo steps hold strokes but no region, so a step kept here would bring the former region's ink
  // into the new one.
  s.undo.clear();
  s.selected.reset();
}

void capture_press(CaptureState& s, CapturePoint p) {
  // Strokes are tested before the region, so pressing on ink grabs it instead of drawing over it.
  if (auto i = hit_test_strokes(s.strokes, p)) {
    s.undo.push_back(s.strokes);
    s.selected = *i;
    s.moving = *i;
    s.last_drag = p;
    return;
  }
  if (s.selection && s.selection->contains(p)) {
    s.undo.push_back(s.strokes);
    s.selected.reset();
    s.drawing = true;
    begin_stroke(s, p);
    return;
  }
  s.selected.reset();
  // The present region and its ink stay untouched until capture_release accepts the new rectangle.
  s.region_drag = true;
  s.anchor = p;
}

void capture_drag_to(CaptureState& s, CapturePoint p) {
  s.pointer = p;
  if (s.region_drag) {
    // Works for a drag in any direction: anchor (200, 150) and pointer (120, 180) give x 120, y
    // 150, w 80, h 30.
    s.drag = CaptureRect{std::min(s.anchor.x, p.x), std::min(s.anchor.y, p.y),
                         std::abs(p.x - s.anchor.x), std::abs(p.y - s.anchor.y)};
    return;
  }
  if (s.moving) {
    // An undo or delete key pressed during the move can shorten the list, so the index is checked
    // on each step.
    if (*s.moving >= s.strokes.size()) {
      s.moving.reset();
      return;
    }
    const float dx = p.x - s.last_drag.x, dy = p.y - s.last_drag.y;
    for (CapturePoint& q : s.strokes[*s.moving].points) q.x += dx, q.y += dy;
    s.last_drag = p;
    return;
  }
  if (s.drawing && !s.strokes.empty()) s.strokes.back().points.push_back(p);
}

void capture_hover(CaptureState& s, CapturePoint p) {
  s.pointer = p;
  s.hovered = hit_test_strokes(s.strokes, p);
}

void capture_release(CaptureState& s, CapturePoint p, bool moved) {
  // The drag is cleared whatever its size, but only one of at least 4 × 4 px replaces the region.
  // A 3 × 50 drag or a click outside therefore keeps the old region and ink.
  if (auto drag = std::exchange(s.drag, std::nullopt); drag && drag->w >= 4 && drag->h >= 4)
    set_capture_selection(s, *drag);
  // A plain click on a stroke selects it without leaving an undo step.
  if (s.moving && !moved && !s.undo.empty()) s.undo.pop_back();
  s.region_drag = false;
  s.drawing = false;
  s.moving.reset();
  s.hovered = hit_test_strokes(s.strokes, p);
}

void capture_select_full(CaptureState& s) {
  if (!s.image) return;
  set_capture_selection(s, CaptureRect{0, 0, float(s.image->width), float(s.image->height)});
}

void capture_undo(CaptureState& s) {
  if (s.undo.empty()) return;
  s.strokes = std::move(s.undo.back());
  s.undo.pop_back();
  s.selected.reset();
}

void capture_delete_selected(CaptureState& s) { delete_selected_stroke(s); }

CaptureBar capture_bar_for(const CaptureState& s, float W, float H) {
  const float k = s.scale > 0 ? s.scale : 1;
  // Tested before the region, because an earlier selection is still set while a new one is
  // dragged.
  if (s.drag) {
    const CaptureRect& d = *s.drag;
    const float x = d.x / k, y = d.y / k, w = d.w / k, h = d.h / k;
    auto whole = [](float v) { return std::to_string(int64_t(v)); };
    return capture_bar::SizeLabel{std::min(x + w - 60, W - 100), std::min(y + h + 8, H - 28),
                                  whole(d.w) + " \u00D7 " + whole(d.h)};
  }
  if (s.selection) {
    const CaptureRect& r = *s.selection;
    const float x = r.x / k, y = r.y / k, w = r.w / k, h = r.h / k;
    // The outer max wins in a narrow window: at W = 200 the inner value is at most -28, so left
    // becomes 8.
    const float left = std::max(8.0f, std::min(x + w / 2 - 110, W - 228));
    float top = 0;
    // With H = 1080 and y = 100, a height of 900 puts the tools below at 1010, while 950 leaves no
    // room and puts them above at 54. A region filling the window has room on neither side, so
    // they go inside at 1034.
    if (H > y + h + 48) {
      top = y + h + 10;
    } else if (y - 48 > 8) {
      top = y - 46;
    } else {
      top = y + h - 46;
    }
    return capture_bar::RegionTools{left, top, s.undo.empty() ? 0.4f : 1.0f};
  }
  return capture_bar::StartTools{W / 2 - 110, H - 64};
}

std::optional<CapturePoint> brush_marker(const CaptureState& s) {
  if (!s.pointer || !s.selection || !s.selection->contains(*s.pointer)) return std::nullopt;
  if (s.drag || s.hovered || s.moving) return std::nullopt;
  return s.pointer;
}

CaptureKeyResult capture_key(CaptureState& s, const std::string& key, bool control) {
  if (key == "escape") return CaptureKeyResult::Cancel;
  if (key == "enter" && !control) {
    // Without a region the first Enter selects the whole image, and a second one confirms it.
    if (s.selection) return CaptureKeyResult::Confirm;
    capture_select_full(s);
    return CaptureKeyResult::Handled;
  }
  if (key == "z" && control) {
    capture_undo(s);
    return CaptureKeyResult::Handled;
  }
  if ((key == "delete" || key == "backspace") && !control) {
    capture_delete_selected(s);
    return CaptureKeyResult::Handled;
  }
  return CaptureKeyResult::None;
}

}  // namespace nolm::devaze
