/*
 * Lays out an element tree in two kinds of step: measuring works out natural sizes from the leaves
 * up without touching the tree, and placing hands out final boxes from the root down and writes
 * them into the elements. Each placing step measures its children again, now against a definite
 * inner box, flexes them along the main axis, aligns them across it and recurses. Absolute
 * children follow once the flow is placed, and scrolling then shifts the finished subtree. Sizes
 * are border boxes throughout, with margins added separately by the parent.
 */
#include "view/layout.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nolm::devaze::view {

namespace {

// An empty dimension is indefinite: percentages against it do not resolve, and the size comes from
// the content.
struct Space {
  std::optional<float> w, h;  // definite sizes available, border box
};

// The minimum is applied last and so beats a smaller maximum: 50 with limits 60 and 40 gives 60.
// The result is not negative.
float clamp_size(float v, std::optional<float> lo, std::optional<float> hi) {
  if (hi) v = std::min(v, *hi);
  if (lo) v = std::max(v, *lo);
  return std::max(v, 0.0f);
}

bool is_row(const Style& s) { return s.direction == Axis::Row; }

class Layouter {
 public:
  Layouter(TextMeasurer& measurer, const LayoutHooks& hooks) : measurer_(measurer), hooks_(hooks) {}

  // The natural border-box size of an element within the space its parent
  // offers (percentages resolve against `parent`, the parent's inner size).
  Size measure(const Element& e, const ResolvedText& inherited, Space parent, Space avail) {
    // `parent` serves only to resolve lengths, while `avail` limits how wide the content may run.
    // An element without a set width is offered `avail.w` but still reports its content's width.
    const Style& s = e.style;
    ResolvedText text = inherit(inherited, s.text);
    float pad_w = s.padding.horizontal() + s.border.horizontal();
    float pad_h = s.padding.vertical() + s.border.vertical();
    std::optional<float> fixed_w = s.width.resolve(parent.w);
    std::optional<float> fixed_h = s.height.resolve(parent.h);
    std::optional<float> max_w = s.max_width.resolve(parent.w);
    std::optional<float> outer_w = fixed_w ? fixed_w : avail.w;
    if (outer_w && max_w) outer_w = std::min(*outer_w, *max_w);
    std::optional<float> inner_w;
    // A set width includes padding and border: 100 with 10 of padding on either side leaves 80 for
    // the content.
    if (outer_w) inner_w = std::max(0.0f, *outer_w - pad_w);
    std::optional<float> inner_h;
    // The inner height is definite only when the element's own height resolves, so percent heights
    // below an automatic height count as automatic while measuring.
    if (fixed_h) inner_h = std::max(0.0f, *fixed_h - pad_h);

    Size content;
    if (e.measure) {
      // A self-measuring leaf gets a known width only if its own style sets one. Otherwise the
      // space on offer arrives as the available width alone.
      std::optional<float> known;
      if (fixed_w) known = inner_w;
      content = e.measure(known, inner_w, text);
    } else if (!e.text.empty()) {
      // Text takes precedence over children for the size, and `ellipsis` forces one line whatever
      // `line_clamp` says.
      content = measurer_.measure(e.text, text, inner_w, !s.no_wrap, s.ellipsis ? 1 : s.line_clamp);
    } else if (!e.children.empty()) {
      content = measure_children(e, text, Space{inner_w, inner_h});
    }
    Size out{fixed_w ? *fixed_w : content.w + pad_w, fixed_h ? *fixed_h : content.h + pad_h};
    out.w = clamp_size(out.w, s.min_width.resolve(parent.w), max_w);
    out.h = clamp_size(out.h, s.min_height.resolve(parent.h), s.max_height.resolve(parent.h));
    return out;
  }

  // `box` is the final border box. The element's own width, height and limits are not consulted
  // again here, so callers must have applied them.
  void place(Element& e, const ResolvedText& inherited, Rect box) {
    const Style& s = e.style;
    ResolvedText text = inherit(inherited, s.text);
    e.bounds = box;
    Rect padding_box{box.x + s.border.left, box.y + s.border.top, box.w - s.border.horizontal(),
                     box.h - s.border.vertical()};
    Rect inner{padding_box.x + s.padding.left, padding_box.y + s.padding.top,
               std::max(0.0f, padding_box.w - s.padding.horizontal()),
               std::max(0.0f, padding_box.h - s.padding.vertical())};
    place_flow(e, text, inner);
    // These come after the flow and take no room in it. They use the padding box, so the parent's
    // padding does not push them inwards.
    for (Element& child : e.children) {
      if (child.style.absolute) place_absolute(child, text, padding_box);
    }
    // Starting at the inner top makes the content height 0 without flow children. The bottom
    // margin of the lowest child counts, so scrolling can reveal it.
    float bottom = inner.y;
    for (const Element& child : e.children) {
      if (!child.style.absolute)
        bottom = std::max(bottom, child.bounds.bottom() + child.style.margin.bottom);
    }
    e.content_height = bottom - inner.y;
    if (s.overflow == Overflow::Scroll && (e.scroll || (hooks_.scroll_of && !e.id.empty()))) {
      // With 500 of content in a height of 200, the offset can reach 300, and a request for 400 is
      // cut to that.
      float most = std::max(0.0f, e.content_height - inner.h);
      float asked = e.scroll ? e.scroll->offset : hooks_.scroll_of(e.id);
      // `to_bottom` is a one-time request: reading it also clears it, so the next layout respects
      // the user's own offset again.
      if (e.scroll && std::exchange(e.scroll->to_bottom, false)) asked = most;
      float offset = std::clamp(asked, 0.0f, most);
      // The clamped value goes back into the element's own state, so an offset left over from
      // longer content does not persist.
      if (e.scroll) e.scroll->offset = offset;
      if (offset != 0) {
        // This must follow the placing of all children and the content height, both of which work
        // on unscrolled positions. Absolute children move along too.
        for (Element& child : e.children) shift(child, -offset);
      }
    }
    // Reported after scrolling, so the rectangles are where the children really appear, in child
    // order and including absolute ones.
    if (e.on_children_laid_out && hooks_.children_laid_out) {
      std::vector<Rect> rects;
      for (const Element& child : e.children) rects.push_back(child.bounds);
      hooks_.children_laid_out(e, std::move(rects));
    }
  }

 private:
  // Bounds are in root coordinates, not relative to the parent, so the whole subtree has to move.
  static void shift(Element& e, float dy) {
    e.bounds.y += dy;
    for (Element& child : e.children) shift(child, dy);
  }

  // Returns the size of the children with gaps and margins, without this element's padding or
  // border, which `measure` adds.
  Size measure_children(const Element& e, const ResolvedText& text, Space inner) {
    const Style& s = e.style;
    bool row = is_row(s);
    // A wrapping row breaks where the next child would pass its width.
    const bool wraps = row && s.wrap && inner.w;
    float main = 0, cross = 0;
    float line_main = 0, line_cross = 0, lines_cross = 0;
    size_t count = 0, in_line = 0;
    for (const Element& child : e.children) {
      if (child.style.absolute) continue;
      const Edges& m = child.style.margin;
      Space avail = inner;
      if (avail.w) avail.w = std::max(0.0f, *avail.w - m.horizontal());
      Size c = measure(child, text, inner, avail);
      float cm = row ? c.w + m.horizontal() : c.h + m.vertical();
      float cc = row ? c.h + m.vertical() : c.w + m.horizontal();
      ++count;
      if (wraps) {
        // A line's first child is accepted even if it is too wide, so no line is empty. Three
        // children 40 wide and 20 high, with gap 10 in a width of 100, give lines of 90 and 40, so
        // the result is 90 by 50.
        if (in_line > 0 && line_main + s.gap + cm > *inner.w) {
          main = std::max(main, line_main);
          lines_cross += line_cross + s.gap;
          line_main = line_cross = 0;
          in_line = 0;
        }
        line_main += (in_line > 0 ? s.gap : 0) + cm;
        line_cross = std::max(line_cross, cc);
        ++in_line;
        continue;
      }
      main += cm;
      cross = std::max(cross, cc);
    }
    if (wraps) return Size{std::max(main, line_main), lines_cross + line_cross};
    if (count > 1) main += s.gap * float(count - 1);
    return row ? Size{main, cross} : Size{cross, main};
  }

  // Sizes here exclude margins. `base` is the unclamped starting size that flexing shares from,
  // and `size` the current result. `e` points into the parent's `children`, which must not be
  // resized while items exist.
  struct Item {
    Element* e;
    float base = 0, size = 0, cross = 0;
    std::optional<float> lo, hi;
  };

  void place_flow(Element& e, const ResolvedText& text, Rect inner) {
    const Style& s = e.style;
    bool row = is_row(s);
    float inner_cross = row ? inner.h : inner.w;
    Space space{inner.w, inner.h};
    std::vector<Item> items;
    for (Element& child : e.children) {
      if (child.style.absolute) continue;
      const Style& cs = child.style;
      const Edges& m = cs.margin;
      float margin_main = row ? m.horizontal() : m.vertical();
      float margin_cross = row ? m.vertical() : m.horizontal();
      Item item{&child};
      std::optional<float> fixed_cross =
          row ? cs.height.resolve(inner.h) : cs.width.resolve(inner.w);
      // Stretching applies only to a child whose cross size is not set or does not resolve.
      bool stretch = s.align_items == Align::Stretch && !fixed_cross;
      // A column's child knows its width before its height is measured.
      std::optional<float> cross_known;
      if (!row)
        cross_known = stretch ? std::optional<float>(inner_cross - margin_cross) : fixed_cross;
      Space avail{row ? std::optional<float>(std::max(0.0f, inner.w - margin_main))
                      : std::optional<float>(std::max(0.0f, inner.w - margin_cross)),
                  std::nullopt};
      if (cross_known) avail.w = *cross_known;
      std::optional<float> basis = cs.basis.resolve(row ? inner.w : inner.h);
      std::optional<float> fixed_main =
          row ? cs.width.resolve(inner.w) : cs.height.resolve(inner.h);
      Size natural{};
      // Measuring can be skipped only if the basis and both sizes are set. Otherwise the natural
      // size may be needed for either axis.
      bool need_natural = !basis || !fixed_main || !fixed_cross;
      if (need_natural) {
        Space parent = space;
        if (!row && cross_known) {
          // Percent widths of the child still resolve against the parent.
          natural = measure_with_width(child, text, parent, *cross_known);
        } else {
          natural = measure(child, text, parent, avail);
        }
      }
      // The basis wins over a set size, which wins over the natural one. This is why `flex_1`,
      // with basis 0, shares space regardless of content.
      item.base = basis ? *basis : fixed_main ? *fixed_main : (row ? natural.w : natural.h);
      item.lo = row ? cs.min_width.resolve(inner.w) : cs.min_height.resolve(inner.h);
      item.hi = row ? cs.max_width.resolve(inner.w) : cs.max_height.resolve(inner.h);
      // The clamped size decides line breaks and whether the line grows or shrinks, while `base`
      // stays unclamped for the sharing.
      item.size = clamp_size(item.base, item.lo, item.hi);
      if (fixed_cross) {
        item.cross = *fixed_cross;
      } else if (stretch) {
        item.cross = std::max(0.0f, inner_cross - margin_cross);
      } else {
        item.cross = row ? natural.h : natural.w;
      }
      items.push_back(item);
    }
    // `place_line` computes `items.size() - 1`, so it must not be given an empty line.
    if (items.empty()) return;
    if (!row || !s.wrap) {
      place_line(e, text, inner, items, false);
      return;
    }
    // A wrapping row: lines of the children that fit its width, one below
    // the other, each as tall as its tallest child.
    std::vector<std::vector<Item>> lines(1);
    float line_main = 0;
    for (const Item& item : items) {
      const Edges& m = item.e->style.margin;
      const float w = item.size + m.horizontal();
      // This is the same break rule as in `measure_children`. The two have to agree, or the
      // measured height would not match the number of lines placed.
      if (!lines.back().empty() && line_main + s.gap + w > inner.w) {
        lines.emplace_back();
        line_main = 0;
      }
      line_main += (lines.back().empty() ? 0 : s.gap) + w;
      lines.back().push_back(item);
    }
    float y = inner.y;
    for (std::vector<Item>& line : lines) {
      // The width is the full one for each line, and the height is what remains below the earlier
      // lines. The returned cross size moves `y` to the next line.
      y += place_line(e, text, Rect{inner.x, y, inner.w, inner.h - (y - inner.y)}, line, true);
      y += s.gap;
    }
  }

  // Places the items of one line in `inner`; with `fit_cross` the line is
  // as tall (a row) as its tallest item. The line's cross size.
  float place_line(Element& e, const ResolvedText& text, Rect inner, std::vector<Item>& items,
                   bool fit_cross) {
    const Style& s = e.style;
    const bool row = is_row(s);
    const float inner_main = row ? inner.w : inner.h;
    float inner_cross = row ? inner.h : inner.w;
    const Space space{inner.w, inner.h};
    auto margins_main = [row](const Item& item) {
      const Edges& m = item.e->style.margin;
      return row ? m.horizontal() : m.vertical();
    };
    // Main sizes must be final before the heights below are taken, because a narrower text may
    // need more lines.
    resolve_flexible(items, inner_main, s.gap * float(items.size() - 1), row);
    // A row's child that wraps takes its height at its final width.
    if (row) {
      for (Item& item : items) {
        const Style& cs = item.e->style;
        bool stretch = s.align_items == Align::Stretch && !cs.height.resolve(inner.h);
        // A stretched child of a single-line row already has the row's height. In a wrapping row
        // it is measured first, since the line's height depends on it.
        if ((fit_cross || !stretch) && !cs.height.resolve(inner.h)) {
          item.cross = measure_with_width(*item.e, text, space, item.size).h;
        }
      }
    }
    if (fit_cross) {
      inner_cross = 0;
      for (const Item& item : items) {
        const Edges& m = item.e->style.margin;
        inner_cross = std::max(inner_cross, item.cross + (row ? m.vertical() : m.horizontal()));
      }
      // A second pass is needed because the tallest item is known only now. Automatic heights of
      // 20 and 30 both become 30 under `Stretch`.
      for (Item& item : items) {
        const Style& cs = item.e->style;
        const Edges& m = cs.margin;
        if (s.align_items == Align::Stretch && !(row ? cs.height : cs.width).resolve(inner.h))
          item.cross = inner_cross - (row ? m.vertical() : m.horizontal());
      }
    }
    float used = s.gap * float(items.size() - 1);
    for (const Item& item : items) used += item.size + margins_main(item);
    // Negative when the items overflow. Centring then spills over both ends equally: -20 gives an
    // offset of -10.
    float free = inner_main - used;
    float offset = 0, between = s.gap;
    switch (s.justify) {
      case Justify::Start:
        break;
      case Justify::Center:
        offset = free / 2;
        break;
      case Justify::End:
        offset = free;
        break;
      case Justify::SpaceBetween:
        // Three items of 40 with gap 10 in 200 use 140. The free 60 is split over two gaps, making
        // each 40. Without free space the plain gap stays.
        if (items.size() > 1 && free > 0) between += free / float(items.size() - 1);
        break;
    }
    float at = (row ? inner.x : inner.y) + offset;
    for (Item& item : items) {
      const Edges& m = item.e->style.margin;
      float margin_cross = row ? m.vertical() : m.horizontal();
      float room = inner_cross - item.cross - margin_cross;
      float cross_at = 0;
      switch (s.align_items) {
        case Align::Center:
          cross_at = room / 2;
          break;
        case Align::End:
          cross_at = room;
          break;
        // `Start` and `Stretch` both sit at the leading edge; a stretched item already fills the
        // room.
        default:
          break;
      }
      Rect box;
      if (row) {
        box = {at + m.left, inner.y + m.top + cross_at, item.size, item.cross};
        at += m.left + item.size + m.right + between;
      } else {
        box = {inner.x + m.left + cross_at, at + m.top, item.cross, item.size};
        at += m.top + item.size + m.bottom + between;
      }
      // Recurses with the final box, so a child's subtree is complete before its next sibling is
      // placed.
      place(*item.e, text, box);
    }
    return inner_cross;
  }

  // The height of an element whose width is already decided.
  // Grows or shrinks the items into the main size, freezing each that hits
  // its limit and sharing the rest among the others, as flexbox does.
  static void resolve_flexible(std::vector<Item>& items, float inner_main, float gaps, bool row) {
    float fixed = gaps;
    for (const Item& item : items) {
      const Edges& m = item.e->style.margin;
      fixed += row ? m.horizontal() : m.vertical();
    }
    // The direction is chosen once from the clamped sizes and kept for all rounds.
    float hypothetical = fixed;
    for (const Item& item : items) hypothetical += item.size;
    bool growing = hypothetical < inner_main;
    if (hypothetical == inner_main) return;
    std::vector<bool> frozen(items.size(), false);
    for (size_t i = 0; i < items.size(); ++i) {
      const Style& cs = items[i].e->style;
      // An item with no factor in the chosen direction keeps its clamped size and only takes up
      // room.
      if ((growing ? cs.grow : cs.shrink) <= 0) frozen[i] = true;
    }
    // A round that does not return freezes at least one more item, so one round more than there
    // are items is enough.
    for (size_t round = 0; round <= items.size(); ++round) {
      float taken = fixed, factors = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (frozen[i]) {
          taken += item.size;
        } else {
          taken += item.base;
          // Shrinking is weighted by the base size: 90 and 60 with equal factors in 100 lose 30
          // and 20 and end at 60 and 40.
          factors += growing ? item.e->style.grow : item.e->style.shrink * item.base;
        }
      }
      // Reached when all items are frozen, or when those left have nothing to shrink from. It also
      // guards the division below.
      if (factors <= 0) return;
      float free = inner_main - taken;
      float violation = 0;
      std::vector<float> clamped(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (frozen[i]) continue;
        Item& item = items[i];
        float share = growing ? item.e->style.grow : item.e->style.shrink * item.base;
        float target = item.base + free * share / factors;
        clamped[i] = clamp_size(target, item.lo, item.hi);
        // Positive when minimums added more than maximums took away, negative the other way round.
        violation += clamped[i] - target;
        item.size = clamped[i];
      }
      if (std::fabs(violation) < 1e-4f) return;
      // Freeze the items that were held back on the side the sum leans to.
      for (size_t i = 0; i < items.size(); ++i) {
        if (frozen[i]) continue;
        Item& item = items[i];
        float share = growing ? item.e->style.grow : item.e->style.shrink * item.base;
        float target = item.base + free * share / factors;
        // Two growing items with base 0 in 100 each aim for 50. If the first has a maximum of 30,
        // the sum is -20, so it is frozen at 30 and the next round gives the other 70.
        if ((violation > 0 && clamped[i] > target) || (violation < 0 && clamped[i] < target)) {
          frozen[i] = true;
        }
      }
    }
  }

  // Returns the given width unchanged, with the height the content needs at it.
  Size measure_with_width(const Element& e, const ResolvedText& text, Space parent, float width) {
    Element probe;
    probe.style = e.style;
    const Element* target = &e;
    // A width set in the style would override the space offered, and a percentage would resolve
    // against the parent again, so a copy carries the decided width in pixels. It takes over only
    // the fields that `measure` reads.
    if (!e.style.width.is_auto()) {
      // A shrunk or stretched child measures at its final width.
      probe.style.width = px(width);
      probe.text = e.text;
      probe.measure = e.measure;
      probe.children = e.children;
      target = &probe;
    }
    Size natural = measure(*target, text, parent, Space{width, std::nullopt});
    return {width, natural.h};
  }

  // An explicit size comes first, then opposite insets, then the natural size. Left 10 and right
  // 20 in a container of 200 give a width of 170 without margins.
  void place_absolute(Element& e, const ResolvedText& text, Rect container) {
    const Style& s = e.style;
    std::optional<float> w = container.w, h = container.h;
    std::optional<float> left = s.left.resolve(w), right = s.right.resolve(w);
    std::optional<float> top = s.top.resolve(h), bottom = s.bottom.resolve(h);
    std::optional<float> width = s.width.resolve(w), height = s.height.resolve(h);
    if (!width && left && right) width = container.w - *left - *right - s.margin.horizontal();
    if (!height && top && bottom) height = container.h - *top - *bottom - s.margin.vertical();
    if (!width || !height) {
      Space avail{width ? width : std::optional<float>(container.w), std::nullopt};
      Size natural = measure(e, text, Space{w, h}, avail);
      if (!width) width = natural.w;
      if (!height) height = natural.h;
    }
    // With both insets set, left decides the position, as top does below. With neither, the
    // element sits at the container's leading edge.
    float x = left    ? container.x + *left + s.margin.left
              : right ? container.right() - *right - s.margin.right - *width
                      : container.x + s.margin.left;
    float y = top      ? container.y + *top + s.margin.top
              : bottom ? container.bottom() - *bottom - s.margin.bottom - *height
                       : container.y + s.margin.top;
    place(e, text, {x, y, *width, *height});
  }

  TextMeasurer& measurer_;
  const LayoutHooks& hooks_;
};

}  // namespace

// Each property falls back on its own, so a child that sets only a weight keeps the parent's
// colour, size and family.
ResolvedText inherit(const ResolvedText& parent, const TextStyle& own) {
  ResolvedText t = parent;
  if (own.colour) t.colour = *own.colour;
  if (own.size) t.size = *own.size;
  if (own.weight) t.weight = *own.weight;
  if (own.family) t.family = *own.family;
  return t;
}

// Rounded to whole pixels: size 14 gives 18.2, hence 18.
float line_height_of(const ResolvedText& text) { return std::round(text.size * 1.3f); }

void layout(Element& root, Size viewport, TextMeasurer& measurer, const LayoutHooks& hooks) {
  Layouter layouter(measurer, hooks);
  ResolvedText base;
  Space space{viewport.w, viewport.h};
  // The height on offer is left open, so the root can become taller than the viewport, while its
  // percent heights still resolve against it.
  Size size = layouter.measure(root, base, space, Space{viewport.w, std::nullopt});
  // The root fills the viewport's width and takes its own height unless set.
  Rect box{0, 0, root.style.width.is_auto() ? viewport.w : size.w, size.h};
  layouter.place(root, base, box);
}

// A parent is tested before its children, and with duplicate ids the first in tree order wins. The
// pointer refers into the tree and lasts only as long as that element stays in place.
const Element* find_element(const Element& root, std::string_view id) {
  if (root.id == id) return &root;
  for (const Element& child : root.children) {
    if (const Element* found = find_element(child, id)) return found;
  }
  return nullptr;
}

}  // namespace nolm::devaze::view
