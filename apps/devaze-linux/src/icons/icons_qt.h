#pragma once
// Icon elements and key-hint lines on Qt: each (kind, device pixel size,
// colour) rasterised once per UI thread and shared.

#include <memory>
#include <string>

#include "icons/icons.h"
#include "view/element.h"

namespace nolm::devaze {

// The cached image of an icon: the SVG document rendered by QtSvg, except
// the send disc, whose cut-out arrow (a mask QtSvg does not render) is
// painted. `rgba` is packed as view::pack_rgba, `colour_text` its "#rrggbb".
std::shared_ptr<const view::Image> icon_image(IconKind kind, uint32_t pixel_size, uint32_t rgba,
                                              const std::string& colour_text);
size_t icon_cache_size();

// An image element of exactly size × size logical pixels, neither growing
// nor shrinking.
view::Element icon(IconKind kind, float size, const view::Colour& colour, float screen_scale);

// A row of the hint's text runs (no wrapping) with "⏎" and "↑↓" as icons.
view::Element hint_text(const std::string& hint, float icon_size, const view::Colour& colour,
                        float screen_scale);

}  // namespace nolm::devaze
