#pragma once
// The small flex layout of the view kit: rows and columns with gap,
// padding and margins, grow, shrink and basis, minimum and maximum sizes,
// absolute children with insets and percentages, and scrolling columns
// whose position is kept by id. Texts are measured by the painter's shaper.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "view/element.h"

namespace nolm::devaze::view {

ResolvedText inherit(const ResolvedText& parent, const TextStyle& own);
// The line height of a text style: 1.3 times its size, whole pixels.
float line_height_of(const ResolvedText& text);

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // The laid-out size of a text: on one line when `max_width` is none or
  // wrapping is off, else soft-wrapped, at most `line_clamp` lines (0: all).
  virtual Size measure(const std::string& text, const ResolvedText& style,
                       std::optional<float> max_width, bool wrap, uint32_t line_clamp) = 0;
};

struct LayoutHooks {
  // The scroll offset kept for a scrolling element's id.
  std::function<float(const std::string& id)> scroll_of;
  // Called once per element with a "children laid out" handler.
  std::function<void(const Element&, std::vector<Rect>)> children_laid_out;
};

// Places the tree in a viewport at (0, 0): every element's `bounds`.
void layout(Element& root, Size viewport, TextMeasurer& measurer, const LayoutHooks& hooks = {});

}  // namespace nolm::devaze::view
