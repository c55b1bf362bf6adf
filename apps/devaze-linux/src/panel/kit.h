#pragma once
// The panel's small shared builders: hover styles, choice rows and their
// number hints, menus and their rows, the placement choice, the dismiss
// button, centred placement, the typing dots and the handlers that close
// menus on outside presses and fit windows to their content. Qt-free: the
// views pass the model's operations in as callbacks, which run deferred.

#include <functional>
#include <optional>
#include <string>

#include "view/element.h"

namespace nolm::devaze {

// Hover styles: each replaces one property while the pointer is over the
// element and keeps every other.
view::Element hover_text_full(view::Element e);
view::Element hover_text_strong(view::Element e);  // also hover_text_tint
view::Element hover_text_bright(view::Element e);
view::Element hover_fill_014(view::Element e);
view::Element hover_fill_010(view::Element e);  // also hover_fill_tint
view::Element hover_fill_008(view::Element e);  // also hover_row_fill
view::Element hover_fill_013(view::Element e);
view::Element hover_fill_022(view::Element e);                    // also hover_fill_light
view::Element hover_fill_select(view::Element e, bool selected);  // option_hover_tint
view::Element hover_fade(view::Element e);

// A row for one answer option: id (name, index), 0.2/0.08 white by
// selection, the children added by the caller.
view::Element option_row(const std::string& name, size_t index, bool selected);
// "1" to "9" for the first nine options, empty from the tenth.
view::Element option_number(size_t index);
// A menu surface of the given width.
view::Element menu_panel(float width);
// One menu row: the label cut with "…", and a 12 px check column.
view::Element menu_row(const std::string& name, size_t index, const std::string& label,
                       bool selected);
struct Devaze;
// One of the panel's placement choices (0 top, 1 bottom): a click chooses
// it after the current event.
view::Element placement_choice(Devaze& model, uint8_t value, const std::string& label,
                               uint8_t current);
// One of the settings menu's mode choices: the placement choice's shape.
view::Element mode_choice_button(const std::string& label, uint8_t value, uint8_t current,
                                 std::function<void(uint8_t)> choose);
// "Dismiss" / "Dismiss all": `dismiss` runs with the target (none: all).
view::Element dismiss_button(const std::string& name, const std::string& label,
                             std::optional<std::string> target,
                             std::function<void(std::optional<std::string>)> dismiss);

// Centres an element of size s on a point, or only horizontally on its
// parent with its centre `y` below the parent's bottom edge.
struct Anchor {
  std::optional<float> x;
  float y = 0;
};
view::Element place_centred(view::Element e, Anchor anchor, float size);

// The typing dots: three 4 px dots 2 px apart, bobbing in turn.
view::Element typing_dots(const std::string& key);
// A breathing opacity between base and base + range over 1.4 s.
view::Element pulsing(view::Element e, float base, float range);

// Closes a menu on a press of any button outside it, before any element
// under the pointer sees the press.
view::Element dismiss_on_press_outside(view::Element menu, std::function<void()> close);

// After layout, `seen` is handed the laid-out bounds of the element's
// content (its first child).
view::Element observe_content_size(view::Element e, std::function<void(const view::Rect&)> seen);

// After layout: the first child's size, and the window resized to it past
// a 1 px difference (only the height when `height_only`). `resize` is
// handed the rounded size and runs deferred.
struct WindowSize {
  float w = 0, h = 0;
};
view::Element fit_window_to_content(view::Element root, std::function<WindowSize()> window_size,
                                    bool height_only, std::function<void(float w, float h)> resize);

}  // namespace nolm::devaze
