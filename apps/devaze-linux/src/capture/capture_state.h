#pragma once
// What the capture overlay shows and edits: the frozen screenshot, the
// region, the ink and its undo steps, and the pointer's drags. Qt-free; the
// view turns pointer and key events into these operations. Positions are
// physical pixels of the screenshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_image.h"

namespace nolm::devaze {

namespace view {
class Image;
}

struct CaptureState {
  std::optional<CaptureImage> image;
  std::shared_ptr<const view::Image> display;
  std::vector<Stroke> strokes;
  std::vector<std::vector<Stroke>> undo;  // newest last
  uint64_t next_stroke_id = 0;
  std::optional<size_t> selected, hovered, moving;
  CapturePoint last_drag;
  std::optional<CaptureRect> selection, drag;
  bool region_drag = false;
  CapturePoint anchor;
  bool drawing = false;
  std::optional<CapturePoint> pointer;
  float scale = 1;  // physical pixels per logical pixel
};

// The topmost stroke within 10 px of p, from the last one back.
std::optional<size_t> hit_test_strokes(const std::vector<Stroke>& strokes, CapturePoint p);

void begin_stroke(CaptureState& s, CapturePoint p);
void delete_selected_stroke(CaptureState& s);
// A new region drops every stroke and the undo steps.
void set_capture_selection(CaptureState& s, CaptureRect r);

void capture_press(CaptureState& s, CapturePoint p);
void capture_drag_to(CaptureState& s, CapturePoint p);
void capture_hover(CaptureState& s, CapturePoint p);
void capture_release(CaptureState& s, CapturePoint p, bool moved);
void capture_select_full(CaptureState& s);
void capture_undo(CaptureState& s);
// Delete or Backspace: the selected stroke goes, as delete_selected_stroke.
void capture_delete_selected(CaptureState& s);

// What sits over the screenshot, in logical pixels of a W × H window.
namespace capture_bar {
// While a region is dragged: its size in physical pixels ("640 × 480").
struct SizeLabel {
  float left = 0, top = 0;
  std::string text;
};
// With a region: "↶", "Cancel", "Done" under, above or inside it.
struct RegionTools {
  float left = 0, top = 0;
  float undo_opacity = 1;
};
// Without one: "▭  Full screen" and "Cancel" at the bottom centre.
struct StartTools {
  float left = 0, top = 0;
};
}  // namespace capture_bar
using CaptureBar =
    std::variant<capture_bar::SizeLabel, capture_bar::RegionTools, capture_bar::StartTools>;
CaptureBar capture_bar_for(const CaptureState& s, float W, float H);

// Where the brush marker sits (physical pixels): the pointer inside the
// region with no drag, hover or move under way.
std::optional<CapturePoint> brush_marker(const CaptureState& s);

// The capture overlay's keys by name; what they ask of the flow.
enum class CaptureKeyResult : uint8_t { None, Cancel, Confirm, Handled };
CaptureKeyResult capture_key(CaptureState& s, const std::string& key, bool control);

}  // namespace nolm::devaze
