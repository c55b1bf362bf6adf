// The flex layout, read from the laid-out tree: rows and columns, gaps and
// padding, grow and shrink, absolute children, percentages, limits and
// scrolling by id. Texts are measured by a fixed-width stand-in.
#include <gtest/gtest.h>

#include <cmath>

#include "panel/kit.h"
#include "view/layout.h"

namespace nolm::devaze::view {
namespace {

// Seven pixels per byte, wrapped at whole words of the width.
class FixedMeasurer : public TextMeasurer {
 public:
  // Text that fits, or that may not wrap, is one line high and no wider than the limit. Wrapped
  // text reports the full line width even when its last line is shorter, so expected widths below
  // are multiples of seven.
  Size measure(const std::string& text, const ResolvedText& style, std::optional<float> max_width,
               bool wrap, uint32_t line_clamp) override {
    float natural = 7.0f * float(text.size());
    float lh = line_height_of(style);
    if (!wrap || !max_width || natural <= *max_width) {
      return {max_width ? std::min(natural, *max_width) : natural, lh};
    }
    // The limit is rounded down to whole characters: 50 becomes 49, so 17 bytes (119 pixels) take
    // ceil(119 / 49) = 3 lines. The floor of one character keeps the division below from meeting
    // zero when the limit is under seven pixels.
    float per_line = std::max(7.0f, std::floor(*max_width / 7) * 7);
    uint32_t lines = uint32_t(std::ceil(natural / per_line));
    // A clamp of zero means no limit on the number of lines.
    if (line_clamp) lines = std::min(lines, line_clamp);
    return {per_line, lh * float(lines)};
  }
};

// Lays out the whole tree afresh on each call and returns the bounds of one element. An unknown id
// gives a rectangle of minus ones, which no expectation here matches. The bounds stay in `root`,
// so a test can read other elements after the call.
Rect laid(Element& root, float w, float h, const std::string& id,
          std::function<float(const std::string&)> scroll = {}) {
  FixedMeasurer m;
  LayoutHooks hooks;
  hooks.scroll_of = std::move(scroll);
  layout(root, {w, h}, m, hooks);
  const Element* e = find_element(root, id);
  return e ? e->bounds : Rect{-1, -1, -1, -1};
}

TEST(Layout, RowsPlaceChildrenWithGapPaddingAndGrow) {
  Element root = div()
                     .row()
                     .gap(8)
                     .padding(Edges::xy(10, 4))
                     .child(div().with_id("a").size(20, 10))
                     .child(div().with_id("b").flex_1().height(px(10)))
                     .child(div().with_id("c").size(30, 16));
  EXPECT_EQ(laid(root, 200, 100, "a"), (Rect{10, 4, 20, 10}));
  // b takes the free width: 200 − 20 − 30 − 2 × 8 − 20.
  EXPECT_EQ(laid(root, 200, 100, "b"), (Rect{38, 4, 114, 10}));
  // 38 + 114 + 8 = 160, and c ends at 190, where the right padding of 10 begins.
  EXPECT_EQ(laid(root, 200, 100, "c"), (Rect{160, 4, 30, 16}));
  EXPECT_EQ(root.bounds.h, 24);  // the tallest child and the padding
}

// A wrapping row starts a line where the next child would pass its width;
// each line is as tall as its tallest child, the gap between lines too.
TEST(Layout, AWrappingRowGoesOnToFurtherLines) {
  Element root = div().child(div()
                                 .with_id("strip")
                                 .row()
                                 .wrap()
                                 .gap(8)
                                 .padding(Edges::all(8))
                                 .child(div().with_id("a").flex_none().size(40, 10))
                                 .child(div().with_id("b").flex_none().size(40, 20))
                                 .child(div().with_id("c").flex_none().size(40, 10))
                                 .child(div().with_id("d").flex_none().size(40, 10)));
  // children[0] is the strip. With Start, the shorter children sit at the top of their line: a and
  // b share y = 8 though b is twice as tall.
  root.children[0].style.align_items = Align::Start;
  // At 120 the second line starts at 8 + 20 + 8 = 36, below the taller b, and the strip ends at 36
  // + 10 + 8 = 54. At 200 the four children, three gaps and padding come to exactly 160 + 24 + 16
  // = 200, so an exact fit must not break the line. At 30 b follows a at 8 + 10 + 8 = 26.
  struct Case {
    float width;
    const char* id;
    Rect at;
  } cases[] = {
      // 8 + 40 + 8 + 40 + 8 = 104 fits two a line, 152 three.
      {120, "a", {8, 8, 40, 10}},
      {120, "b", {56, 8, 40, 20}},
      {120, "c", {8, 36, 40, 10}},
      {120, "d", {56, 36, 40, 10}},
      {120, "strip", {0, 0, 120, 54}},
      {160, "c", {104, 8, 40, 10}},
      {160, "d", {8, 36, 40, 10}},
      {160, "strip", {0, 0, 160, 54}},
      // Wide enough for all: one line.
      {200, "d", {152, 8, 40, 10}},
      {200, "strip", {0, 0, 200, 36}},
      // Narrower than one child: one a line, none cut.
      {30, "b", {8, 26, 40, 20}},
  };
  for (const auto& c : cases) {
    // Layout writes bounds into the tree, so each case gets its own copy and starts from one that
    // was never laid out.
    Element copy = root;
    EXPECT_EQ(laid(copy, c.width, 400, c.id), c.at) << c.width << " " << c.id;
  }
  // With no children there are no lines, and only the padding gives height: 8 + 8 = 16.
  Element empty = div().child(div().with_id("strip").row().wrap().padding(Edges::all(8)));
  EXPECT_EQ(laid(empty, 100, 400, "strip"), (Rect{0, 0, 100, 16}));
}

TEST(Layout, ShrinkCutsInProportionAndMinimaHold) {
  Element root = div()
                     .row()
                     .width(px(100))
                     .child(div().with_id("a").size(80, 10))
                     .child(div().with_id("b").size(80, 10));
  // An equal cut would leave both at 50. Since b may not go below 70, the 20 it keeps has to come
  // from a, which ends at 100 − 70 = 30.
  root.children[1].style.min_width = px(70);
  Rect a = laid(root, 100, 50, "a"), b = laid(root, 100, 50, "b");
  EXPECT_FLOAT_EQ(a.w, 30);  // 60 too wide, 30 from each, b stops at its minimum
  EXPECT_FLOAT_EQ(b.w, 70);
  // An element with flex_none keeps its 150 and overflows the 100 wide row.
  Element fixed = div().row().width(px(100)).child(div().with_id("n").flex_none().size(150, 10));
  EXPECT_FLOAT_EQ(laid(fixed, 100, 50, "n").w, 150);
}

TEST(Layout, ColumnsStretchAndAlign) {
  Element root = div()
                     .width(px(120))
                     .gap(4)
                     .child(div().with_id("s").height(px(10)))
                     .child(label("hello").with_id("t"));
  // The child has no width of its own and is stretched to the column's 120, not to the 300 offered
  // to the root. The next child follows at 10 + 4 = 14.
  EXPECT_EQ(laid(root, 300, 300, "s"), (Rect{0, 0, 120, 10}));
  // Line height 1.3 × 14 = 18.2, whole pixels.
  EXPECT_EQ(laid(root, 300, 300, "t"), (Rect{0, 14, 120, 18}));
  Element centred =
      div().row().items_center().height(px(40)).child(div().with_id("x").size(10, 10));
  // Centred across the row: (40 − 10) / 2 = 15.
  EXPECT_EQ(laid(centred, 100, 100, "x"), (Rect{0, 15, 10, 10}));
  centred.style.justify = Justify::Center;
  // The row has no width set and takes the 100 offered, so the child lands at (100 − 10) / 2 = 45.
  EXPECT_EQ(laid(centred, 100, 100, "x"), (Rect{45, 15, 10, 10}));
  Element between = div()
                        .row()
                        .width(px(100))
                        .child(div().with_id("l").size(10, 10))
                        .child(div().with_id("r").size(10, 10));
  between.style.justify = Justify::SpaceBetween;
  // The free 80 pixels all go between the two children, which puts r against the right edge at 90.
  EXPECT_EQ(laid(between, 100, 100, "r"), (Rect{90, 0, 10, 10}));
}

TEST(Layout, TextWrapsAtTheWidthAndOneLineTextsDoNot) {
  Element root = div()
                     .width(px(70))
                     .child(label("aaaaaaaaaaaaaaaaaaaa").with_id("wrap"))
                     .child(label("bbbbbbbbbbbbbbbbbbbb").with_id("cut").truncate());
  // Twenty characters are 140 pixels, two lines of 70; the truncated text of the same length stays
  // on one line.
  EXPECT_FLOAT_EQ(laid(root, 300, 300, "wrap").h, 18 * 2);
  EXPECT_FLOAT_EQ(laid(root, 300, 300, "cut").h, 18);
  Element clamped = div().width(px(35)).child(label("cccccccccccccccccccc").with_id("c"));
  // At 35 pixels the text would need four lines; the clamp holds it to two, 36 pixels high.
  clamped.children[0].style.line_clamp = 2;
  EXPECT_FLOAT_EQ(laid(clamped, 300, 300, "c").h, 36);
}

TEST(Layout, AbsoluteChildrenUseInsetsAndPercentages) {
  Element root =
      div().size(200, 100).padding(Edges::all(10)).child(div().with_id("flow").height(px(20)));
  Element corner = div().with_id("corner").size(20, 20);
  corner.style.absolute = true;
  corner.style.right = px(5);
  corner.style.bottom = px(5);
  root.children.push_back(std::move(corner));
  Element half = div().with_id("half").height(px(10));
  half.style.absolute = true;
  half.style.left = pct(25);
  half.style.width = pct(50);
  half.style.top = px(0);
  root.children.push_back(std::move(half));
  // Insets count from the parent's outer edges, not from inside its padding: 200 − 5 − 20 = 175
  // and 100 − 5 − 20 = 75. Percentages likewise use the full 200, giving 50 and 100 for "half",
  // while the child in the flow keeps inside the padding of 10.
  EXPECT_EQ(laid(root, 400, 400, "corner"), (Rect{175, 75, 20, 20}));
  EXPECT_EQ(laid(root, 400, 400, "half"), (Rect{50, 0, 100, 10}));
  EXPECT_EQ(laid(root, 400, 400, "flow"), (Rect{10, 10, 180, 20}));
}

TEST(Layout, PlaceCentredOnAPointOrBelowTheParent) {
  auto parent = [](Element face) {
    return div().with_id("p").size(100, 40).child(std::move(face));
  };
  Element on_point = parent(place_centred(div().with_id("f").size(0, 0), {30.0f, 20}, 0));
  EXPECT_EQ(laid(on_point, 200, 200, "f"), (Rect{30, 20, 0, 0}));
  // The point is the centre of the face, so a side of 16 moves its corner by 8 each way, from (30,
  // 20) to (22, 12).
  Element sized = parent(place_centred(div().with_id("f").size(16, 16), {30.0f, 20}, 16));
  EXPECT_EQ(laid(sized, 200, 200, "f"), (Rect{22, 12, 16, 16}));
  // Without a point, y = s/2 puts the top edge on the parent's bottom edge.
  Element hung = parent(place_centred(div().with_id("f").size(16, 16), {std::nullopt, 8}, 16));
  // Across, the face is centred on the parent: (100 − 16) / 2 = 42. Down, its centre is 8 below
  // the bottom edge at 40, so its top is at 40.
  EXPECT_EQ(laid(hung, 200, 200, "f"), (Rect{42, 40, 16, 16}));
}

TEST(Layout, ScrollingKeepsItsPositionByIdWithinTheContent) {
  auto list = [] {
    Element rows = div().with_id("rows").height(px(50));
    rows.style.overflow = Overflow::Scroll;
    // Ten rows of 20 make 200 pixels of content in a view of 50. They are flex_none, as rows that
    // shrank to fit would leave nothing to scroll.
    for (int i = 0; i < 10; ++i)
      rows.children.push_back(div().with_id("row" + std::to_string(i)).flex_none().height(px(20)));
    return rows;
  };
  Element a = list();
  // Row 2 starts at 40 in the content and moves up by the position: 40 − 30 = 10.
  EXPECT_FLOAT_EQ(laid(a, 100, 100, "row2", [](const std::string&) { return 30.0f; }).y, 10);
  // Past the end the position stops at the last row: 200 − 50.
  Element b = list();
  // Row 9 starts at 180, and 180 − 150 = 30 places its bottom edge on the view's.
  EXPECT_FLOAT_EQ(laid(b, 100, 100, "row9", [](const std::string&) { return 999.0f; }).y, 30);
  Element c = list();
  EXPECT_FLOAT_EQ(laid(c, 100, 100, "row0", [](const std::string&) { return -5.0f; }).y, 0);
}

// A list that tracks a kept state scrolls by it, not by the window's
// position for its id, and the layout keeps the state within the content.
TEST(Layout, AKeptScrollStateMovesTheListAndIsClampedToIt) {
  auto list = [](std::shared_ptr<ScrollState> state) {
    Element rows = div().with_id("rows").tracks(std::move(state)).height(px(50));
    rows.style.overflow = Overflow::Scroll;
    for (int i = 0; i < 10; ++i)
      rows.children.push_back(div().with_id("row" + std::to_string(i)).flex_none().height(px(20)));
    return rows;
  };
  // Row 2 rests at 40 when unscrolled. A kept 999 is cut to 150, giving 40 − 150 = −110, and −5 is
  // raised to 0.
  const struct {
    float kept, row2_y, after;
  } cases[] = {{30, 10, 30}, {999, -110, 150}, {-5, 40, 0}};
  for (const auto& c : cases) {
    auto state = new_scroll_state();
    state->offset = c.kept;
    Element rows = list(state);
    // The hook's 77 would put row 2 at −37, which matches no case, so a layout that read the hook
    // instead of the state would fail here.
    EXPECT_FLOAT_EQ(laid(rows, 100, 100, "row2", [](const std::string&) { return 77.0f; }).y,
                    c.row2_y)
        << c.kept;
    EXPECT_FLOAT_EQ(state->offset, c.after) << c.kept;
  }
}

TEST(Layout, MinimaAndMaximaBoundTheNaturalSize) {
  Element root = div().child(label("a long label here").with_id("max")).child(div().with_id("min"));
  root.children[0].style.max_width = px(50);
  root.children[0].style.align_items = Align::Start;
  root.style.align_items = Align::Start;
  root.children[1].style.min_height = px(30);
  root.children[1].style.min_width = px(12);
  // The limit of 50 holds seven whole characters, 49 pixels.
  EXPECT_FLOAT_EQ(laid(root, 300, 300, "max").w, 49);
  // The label above wraps to three lines of 18, hence y = 54. The empty element has no natural
  // size and gets both sides from its minima.
  EXPECT_EQ(laid(root, 300, 300, "min"), (Rect{0, 54, 12, 30}));
}

}  // namespace
}  // namespace nolm::devaze::view
