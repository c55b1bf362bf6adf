#pragma once
// The overlay's view kit: a render builds a tree of elements (id, style,
// text or image, children, handlers) from the model on every change; the
// flex layout (view/layout.h) places it, the painter (view/window_qt.h)
// draws it with QPainter and hit-tests pointer events against the same
// rectangles. Hover, scroll and animation state follow the element id
// across renders. Qt-free apart from the forward-declared painter of a
// canvas.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/colour.h"
#include "view/scroll_state.h"

class QPainter;

namespace nolm::devaze::view {

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  // Left and top edges inside, right and bottom outside.
  bool contains(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  float w = 0, h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Length {
  enum Kind : uint8_t { Auto, Px, Percent };
  Kind kind = Auto;
  float value = 0;
  bool is_auto() const { return kind == Auto; }
  // Against the size it is a part of; none when that is not definite.
  std::optional<float> resolve(std::optional<float> base) const {
    if (kind == Px) return value;
    if (kind == Percent && base) return *base * value / 100;
    return std::nullopt;
  }
};
inline Length px(float v) { return {Length::Px, v}; }
inline Length pct(float v) { return {Length::Percent, v}; }
inline Length full() { return pct(100); }

enum class Axis : uint8_t { Row, Column };
enum class Align : uint8_t { Start, Center, End, Stretch };
enum class Justify : uint8_t { Start, Center, End, SpaceBetween };
enum class Overflow : uint8_t { Visible, Hidden, Scroll };

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(float v) { return {v, v, v, v}; }
  static Edges xy(float x, float y) { return {y, x, y, x}; }
  float horizontal() const { return left + right; }
  float vertical() const { return top + bottom; }
};

struct Corners {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static Corners all(float v) { return {v, v, v, v}; }
  bool any() const { return top_left > 0 || top_right > 0 || bottom_right > 0 || bottom_left > 0; }
};

struct Shadow {
  Colour colour;
  float dx = 0, dy = 0, blur = 0, spread = 0;
};

// Inherited by the texts below the element that sets it.
struct TextStyle {
  std::optional<Colour> colour;
  std::optional<float> size;  // px
  std::optional<int> weight;  // 100..900
  std::optional<std::string> family;
};

// The text style in force for an element, after inheritance.
struct ResolvedText {
  Colour colour = white(1);
  float size = 14;
  int weight = 400;
  std::string family;
};

struct Style {
  Axis direction = Axis::Column;
  Align align_items = Align::Stretch;
  Justify justify = Justify::Start;
  float gap = 0;      // between children, and between the lines of a wrapping row
  bool wrap = false;  // a row whose children go on to further lines
  Edges padding, margin;
  float grow = 0, shrink = 1;
  Length basis;
  Length width, height, min_width, min_height, max_width, max_height;
  // Absolute children are placed against the parent's padding box.
  bool absolute = false;
  Length left, top, right, bottom;
  Corners radius;
  Edges border;
  Colour border_colour;
  std::optional<Colour> background;
  std::optional<Shadow> shadow;
  float opacity = 1;
  Overflow overflow = Overflow::Visible;
  TextStyle text;
  bool no_wrap = false;
  bool ellipsis = false;    // one line cut with "…" at a grapheme boundary
  uint32_t line_clamp = 0;  // 0: no limit
  bool occlude = false;     // elements beneath it are not under the pointer
  // Painted and hit-tested above the rest of the tree (a menu over the rows
  // that follow its chip), clipped only by the window.
  bool raised = false;
};

class Image;  // view/image_qt.h

struct PointerEvent {
  float x = 0, y = 0;
  int button = 0;  // 1 left, 2 right, 3 middle
  bool ctrl = false, shift = false;
  bool stop = false;  // set by a handler: the elements beneath do not see it
};

struct KeyEvent {
  std::string keys;  // "ctrl-a", "shift-left", "enter", …
  std::string text;  // what the key types, if anything
  bool handled = false;
};

// Identity of a focusable element; the window holds the focused one.
struct FocusHandle {};

struct Animation {
  float duration = 1;  // seconds
  bool repeat = true;
  std::function<void(struct Element&, float t)> apply;
};

struct Element {
  std::string id;
  Style style;
  // Applied to the style while the pointer is over the element's hit area.
  std::function<void(Style&)> hover;
  std::string text;
  std::shared_ptr<const Image> image;
  std::vector<Element> children;

  struct Press {
    int button;
    std::function<void(PointerEvent&)> fn;
  };
  std::vector<Press> on_press;  // bubble phase, while under the pointer
  std::vector<std::function<void(PointerEvent&)>> on_press_outside;  // capture phase
  std::function<void(PointerEvent&)> on_move, on_release, on_release_outside;
  std::function<void(bool hovered)> on_hover;
  std::function<void(const std::vector<std::string>& paths)> on_drop;
  std::function<void(const std::vector<Rect>& children)> on_children_laid_out;
  std::function<void(KeyEvent&)> on_key;  // bubble phase, from the focused element up
  std::shared_ptr<FocusHandle> focus;
  // Scrolls by this state instead of the window's own for the id.
  std::shared_ptr<ScrollState> scroll;
  std::string key_context;
  bool ibeam = false;
  // A leaf that measures itself: (known width, available width, text
  // style in force) → size.
  std::function<Size(std::optional<float>, std::optional<float>, const ResolvedText&)> measure;
  // A canvas: painted after the background, before the children.
  std::function<void(QPainter&, const Rect&, const ResolvedText&)> paint;
  std::optional<Animation> animation;

  // Written by the layout.
  Rect bounds;
  float content_height = 0;  // of the children, for scrolling

  // Builders for the common settings; each returns the element.
  Element&& tracks(std::shared_ptr<ScrollState> state) && {
    scroll = std::move(state);
    return std::move(*this);
  }
  Element&& with_id(std::string v) && {
    id = std::move(v);
    return std::move(*this);
  }
  Element&& row() && {
    style.direction = Axis::Row;
    return std::move(*this);
  }
  Element&& column() && {
    style.direction = Axis::Column;
    return std::move(*this);
  }
  Element&& wrap() && {
    style.wrap = true;
    return std::move(*this);
  }
  Element&& items_center() && {
    style.align_items = Align::Center;
    return std::move(*this);
  }
  Element&& gap(float v) && {
    style.gap = v;
    return std::move(*this);
  }
  Element&& padding(Edges v) && {
    style.padding = v;
    return std::move(*this);
  }
  Element&& size(float w, float h) && {
    style.width = px(w);
    style.height = px(h);
    return std::move(*this);
  }
  Element&& width(Length v) && {
    style.width = v;
    return std::move(*this);
  }
  Element&& height(Length v) && {
    style.height = v;
    return std::move(*this);
  }
  Element&& flex_none() && {
    style.grow = 0;
    style.shrink = 0;
    return std::move(*this);
  }
  Element&& flex_1() && {
    style.grow = 1;
    style.shrink = 1;
    style.basis = px(0);
    return std::move(*this);
  }
  Element&& rounded(float v) && {
    style.radius = Corners::all(v);
    return std::move(*this);
  }
  Element&& bg(Colour v) && {
    style.background = v;
    return std::move(*this);
  }
  Element&& text_colour(Colour v) && {
    style.text.colour = v;
    return std::move(*this);
  }
  // A 24-bit RGB number, as 0xFFD23F.
  Element&& text_colour_rgb(uint32_t v) && {
    style.text.colour = rgb(v);
    return std::move(*this);
  }
  Element&& text_size(float v) && {
    style.text.size = v;
    return std::move(*this);
  }
  Element&& weight(int v) && {
    style.text.weight = v;
    return std::move(*this);
  }
  Element&& truncate() && {
    style.ellipsis = true;
    style.no_wrap = true;
    style.overflow = Overflow::Hidden;
    return std::move(*this);
  }
  Element&& on_hover_style(std::function<void(Style&)> fn) && {
    hover = std::move(fn);
    return std::move(*this);
  }
  Element&& on_click(int button, std::function<void(PointerEvent&)> fn) && {
    on_press.push_back({button, std::move(fn)});
    return std::move(*this);
  }
  Element&& child(Element e) && {
    children.push_back(std::move(e));
    return std::move(*this);
  }
};

inline Element div() { return {}; }
inline Element label(std::string text) {
  Element e;
  e.text = std::move(text);
  return e;
}

// Depth-first search by id in a laid-out tree.
const Element* find_element(const Element& root, std::string_view id);

}  // namespace nolm::devaze::view
