#pragma once
// The pill's canvas painters (the blob and its bridge, the corner notch)
// and the pull-request glyph element.

#include <functional>

#include "overlay/blob.h"
#include "server/parent_lines.h"
#include "view/element.h"

class QPainter;

namespace nolm::devaze {

struct BlobLook {
  bool outline = false;
  view::Colour outline_colour;
  float progress = 0;
  bool side = true;  // mode A: the blob leaves to the left; else a drop falls
};
void paint_bridge(QPainter& painter, const view::Rect& bounds, const BlobLook& look);
void paint_ear(QPainter& painter, const view::Rect& bounds, const view::Colour& fill,
               bool towards_right);

// A drawing surface: an element whose canvas runs `paint` on its bounds.
view::Element surface(std::function<void(QPainter&, const view::Rect&)> paint);

// size × size points, neither growing nor shrinking.
view::Element pr_status_glyph(const PrMark& pr, float size, float screen_scale);

}  // namespace nolm::devaze
