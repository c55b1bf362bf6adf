#pragma once
// Drawing on the screen while dictating: the strokes of one ink session and
// the pointer's edits of them, and the region around new strokes that a
// commit grabs. Coordinates are physical pixels of the primary screen; the
// view's positions are logical and multiplied by the session's scale.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/capture_image.h"

namespace nolm::devaze {

namespace view {
class Image;
}

struct InkSession {
  std::vector<Stroke> strokes;
  // Strokes already turned into an image.
  std::vector<uint64_t> committed;
  // The id of the stroke started last; the first stroke gets 2^32 + 1.
  uint64_t next_stroke_id = uint64_t(1) << 32;
  std::optional<CapturePoint> cursor;
  float scale = 1;
  // Shift alone is held: the layer takes the pointer.
  bool drawing = false;
  // A stroke is being drawn (the left button is down).
  bool stroke_in_progress = false;
  // The frozen screen behind the layer, when no pill or panel was shown.
  std::shared_ptr<const view::Image> screenshot_image;
};

// The view's edits, at a logical point. A press starts a stroke only while
// drawing (true when it did); a move records the cursor and grows the
// stroke in progress; a release ends it (true when one was in progress).
bool start_ink_stroke(InkSession& ink, CapturePoint at);
void ink_pointer_move(InkSession& ink, CapturePoint at);
bool end_ink_stroke(InkSession& ink);

// The strokes' boxes grown by 4, their union grown by 160 more and clamped
// to the screen, in whole pixels; none when no stroke has a valid point.
std::optional<CaptureRect> ink_crop_rect(const std::vector<Stroke>& strokes, float screen_w,
                                         float screen_h);
// The strokes with every point moved by minus the origin.
std::vector<Stroke> offset_strokes(const std::vector<Stroke>& strokes, CapturePoint origin);

}  // namespace nolm::devaze
