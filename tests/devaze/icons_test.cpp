// Icon markup and documents, their pixel sizes and colours, the key-hint
// line's parts, the pull-request glyph, and the composer's menu filters.
#include <gtest/gtest.h>

#include "icons/icons.h"
#include "overlay/pr_glyph.h"
#include "panel/choices.h"

namespace nolm::devaze {
namespace {

// Pins the small pure functions behind the overlay's icons and the composer's menus, mostly with
// tables of inputs and exact results. An icon's markup takes a colour text, and its document wraps
// that markup with a pixel size and the colour's alpha as opacity, so the colour, size and float
// formatting tests below check the pieces the document is built from. The rest cover splitting
// hint lines into texts and icons, the pull-request glyph, which models and stances are offered,
// and when a window is resized to its content.
TEST(Icons, MarkupOfEveryKindByteForByte) {
  const std::pair<IconKind, const char*> cases[] = {
      {IconKind::Return,
       R"svg(<path fill="none" stroke="#ffffff" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round" d="M20 3.5v9a3 3 0 0 1-3 3H4.5M9.5 10l-5 5.5 5 5.5"/>)svg"},
      {IconKind::UpDown,
       R"svg(<path fill="none" stroke="#ffffff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round" d="M6.5 21V3.5M2 8l4.5-4.5L11 8M17.5 3v17.5M13 16l4.5 4.5L22 16"/>)svg"},
      {IconKind::Send,
       R"svg(<mask id="m"><rect width="24" height="24" fill="white"/><path fill="none" stroke="black" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" d="M12 17.25V7M7.5 11.25 12 6.75l4.5 4.5"/></mask><circle cx="12" cy="12" r="11.5" fill="#ffffff" mask="url(#m)"/>)svg"},
      {IconKind::Capture,
       R"svg(<g fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"><path d="M2.75 8V5.5a2.75 2.75 0 0 1 2.75-2.75H8M16 2.75h2.5a2.75 2.75 0 0 1 2.75 2.75V8M21.25 16v2.5a2.75 2.75 0 0 1-2.75 2.75H16M8 21.25H5.5a2.75 2.75 0 0 1-2.75-2.75V16"/><path d="M8.5 9h1.25l.9-1.5h2.7l.9 1.5h1.25A1.5 1.5 0 0 1 17 10.5v4.5a1.5 1.5 0 0 1-1.5 1.5h-7A1.5 1.5 0 0 1 7 15v-4.5A1.5 1.5 0 0 1 8.5 9z"/><circle cx="12" cy="12.6" r="2.1"/></g>)svg"},
      {IconKind::Magnifier,
       R"svg(<g fill="none" stroke="#ffffff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><circle cx="10.25" cy="10.25" r="6.5"/><path d="M15 15l5.25 5.25"/></g>)svg"},
  };
  for (auto [kind, markup] : cases) EXPECT_EQ(icon_markup(kind, "#ffffff"), markup);
}

TEST(Icons, DocumentCarriesSizeAndAlphaAsOpacity) {
  view::Rgba8 faded = view::to_rgba8(view::white(0.4f));
  // The alpha byte is 0.4 × 255 = 102, and the document turns it back into 102 / 255, written as
  // 0.4.
  EXPECT_EQ(faded, (view::Rgba8{255, 255, 255, 102}));
  EXPECT_EQ(view::colour_text(faded), "#ffffff");
  EXPECT_EQ(icon_document(IconKind::Magnifier, 14, faded),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"14\" "
            "height=\"14\" opacity=\"0.4\">" +
                icon_markup(IconKind::Magnifier, "#ffffff") + "</svg>");
  // An opaque colour still writes its opacity, as "1", and the hex digits come out in lower case.
  std::string opaque = icon_document(IconKind::Return, 24, view::to_rgba8(view::rgb(0xFFD23F)));
  EXPECT_NE(opaque.find("opacity=\"1\">"), std::string::npos) << opaque;
  EXPECT_NE(opaque.find("stroke=\"#ffd23f\""), std::string::npos);
  // Colours that differ only in alpha share the text, not the key.
  view::Rgba8 full = view::to_rgba8(view::white(1));
  EXPECT_EQ(view::colour_text(full), view::colour_text(faded));
  EXPECT_NE(view::pack_rgba(full), view::pack_rgba(faded));
  // Red is the lowest byte and alpha the highest: 1 + (2 << 8) + (3 << 16) + (4 << 24). Alpha has
  // to be part of the key, or a faded and a full icon of one colour would share it.
  EXPECT_EQ(view::pack_rgba({1, 2, 3, 4}), 0x04030201u);
}

TEST(Icons, ColourBytesAreClampedAndRounded) {
  // Out-of-range channels stop at 0 and 255, and halves round up: 0.5 × 255 = 127.5 gives 128, and
  // 0.3 × 255 = 76.5 gives 77.
  EXPECT_EQ(view::to_rgba8({1.5f, -0.2f, 0.5f, 0.3f}), (view::Rgba8{255, 0, 128, 77}));
  EXPECT_EQ(view::to_rgba8(view::hsla(0, 1, 0.5f, 1)), (view::Rgba8{255, 0, 0, 255}));
  // Hue is a fraction of a full turn. At lightness 0.6 and full saturation the channels span 0.2
  // to 1, giving 51 and 255; green lies 0.13 × 6 = 0.78 of the way up, at 0.824, which is 210.
  EXPECT_EQ(view::to_rgba8(view::hsla(0.13f, 1, 0.6f, 0.3f)), (view::Rgba8{255, 210, 51, 77}));
  EXPECT_EQ(view::to_rgba8(view::hsla(2.0f / 3, 1, 0.5f, 1)), (view::Rgba8{0, 0, 255, 255}));
}

TEST(Icons, PixelSizesRoundUp) {
  struct Case {
    float size, scale;
    uint32_t pixels;
  };
  // The product must be rounded to a float before it is rounded up: 20 × 1.1f is then exactly 22,
  // while in double precision it lies just above 22 and would give 23. A negative size gives 0,
  // and one too large for 32 bits stops at the largest value instead of overflowing.
  const Case cases[] = {{16, 1.5f, 24}, {16, 1.25f, 20}, {16, 1.1f, 18},
                        {14, 2, 28},    {14, 1.5f, 21},  {20, 1.1f, 22},
                        {0.3f, 1, 1},   {-4, 1, 0},      {1e10f, 1, 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(device_pixels(c.size, c.scale), c.pixels) << c.size;
}

// Icons, faces and glyphs alike are drawn at their box's device pixels
// rounded up, at every scale.
TEST(Icons, PixelSizesRoundUpAtEveryScale) {
  const float sizes[] = {11, 12, 13, 14, 16, 20, 24};
  struct Row {
    float scale;
    uint32_t pixels[std::size(sizes)];
  };
  // These scales are exact in binary, so a whole product is never pushed up by a stray fraction:
  // 12 × 1.25 stays 15, while 11 × 1.25 = 13.75 becomes 14.
  const Row rows[] = {
      {1, {11, 12, 13, 14, 16, 20, 24}},    {1.25f, {14, 15, 17, 18, 20, 25, 30}},
      {1.5f, {17, 18, 20, 21, 24, 30, 36}}, {1.75f, {20, 21, 23, 25, 28, 35, 42}},
      {2, {22, 24, 26, 28, 32, 40, 48}},
  };
  for (const Row& row : rows)
    for (size_t i = 0; i < std::size(sizes); ++i)
      EXPECT_EQ(device_pixels(sizes[i], row.scale), row.pixels[i])
          << sizes[i] << " at " << row.scale;
}

TEST(Icons, ShortestFloats) {
  EXPECT_EQ(shortest_float(1), "1");
  EXPECT_EQ(shortest_float(102.0f / 255), "0.4");
  // The fewest digits that still read back as the same float, so 0.50196078… ends after seven
  // digits.
  EXPECT_EQ(shortest_float(128.0f / 255), "0.5019608");
}

TEST(Icons, HintLinesSplitIntoTextsAndIcons) {
  // A text part has to fill the icon field as well; Return is the value expected there.
  auto text = [](const char* t) { return HintPart{false, IconKind::Return, t}; };
  auto icon = [](IconKind k) { return HintPart{true, k, {}}; };
  struct Case {
    const char* hint;
    std::vector<HintPart> parts;
  };
  // Only an up arrow directly followed by a down arrow makes the pair icon. Any other arrow stays
  // in the text, so in "↑↑↓" the first one is text and the next two are the icon. Spaces around
  // icons are kept, and an empty hint has no parts.
  const Case cases[] = {
      {"↑↓ navigate   ⏎ select",
       {icon(IconKind::UpDown), text(" navigate   "), icon(IconKind::Return), text(" select")}},
      {"⏎", {icon(IconKind::Return)}},
      {"↑x", {text("↑x")}},
      {"↓↑", {text("↓↑")}},
      {"a↑", {text("a↑")}},
      {"↑↑↓", {text("↑"), icon(IconKind::UpDown)}},
      {"Next  ⏎", {text("Next  "), icon(IconKind::Return)}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hint_parts(c.hint), c.parts) << c.hint;
}

TEST(PrGlyph, LookFollowsStateThenChecksThenDraft) {
  struct Case {
    const char* state;
    const char* checks;
    bool draft;
    const char* colour;
    const char* path;
  };
  // Merged decides first, even over failing checks. Failing checks then decide the colour ahead of
  // draft, but a draft keeps its own path, so the second row is red with the draft shape. The
  // words are matched by case: "merged" and "failing" in lower case get the plain green look.
  const Case cases[] = {
      {"MERGED", "FAILING", false, "#bf5af2", "M6 21V9a9 9 0 0 0 9 9"},
      {"OPEN", "FAILING", true, "#ff453a", "M6 9v12M18 6v-1M18 11v-1"},
      {"OPEN", "FAILING", false, "#ff453a", "M6 9v12M13 6h3a2 2 0 0 1 2 2v7"},
      {"OPEN", "PASSING", true, "#8e8e93", "M6 9v12M18 6v-1M18 11v-1"},
      {"merged", "failing", false, "#30d158", "M6 9v12M13 6h3a2 2 0 0 1 2 2v7"},
  };
  for (const Case& c : cases) {
    PrMark pr;
    pr.state = c.state;
    pr.checksState = c.checks;
    pr.isDraft = c.draft;
    std::string svg = pr_glyph_svg(pr, 18);
    EXPECT_EQ(svg, std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
                               "width=\"18\" height=\"18\" fill=\"none\" stroke=\"") +
                       c.colour +
                       "\" stroke-width=\"1.5\" stroke-linecap=\"round\" "
                       "stroke-linejoin=\"round\"><circle cx=\"18\" cy=\"18\" r=\"3\"/><circle "
                       "cx=\"6\" cy=\"6\" r=\"3\"/><path d=\"" +
                       c.path + "\"/></svg>");
  }
}

TEST(Choices, VisibleModelsHideSecondaryOnesUnlessInUse) {
  // The last field marks a model as secondary; leaving it unset counts the same as false.
  std::vector<Model> models{{"a", "A", {}, {}, std::nullopt},
                            {"b", "B", {}, {}, true},
                            {"c", "C", {}, {}, false},
                            {"d", "D", {}, {}, true}};
  // Joining the ids checks the order as well as the choice.
  auto ids = [](const std::vector<const Model*>& shown) {
    std::string s;
    for (const Model* m : shown) s += m->id;
    return s;
  };
  EXPECT_EQ(ids(visible_models(models, "")), "ac");
  // The model in use appears in its own place in the list, and its id must match by case, as the
  // next line shows.
  EXPECT_EQ(ids(visible_models(models, "d")), "acd");
  EXPECT_EQ(ids(visible_models(models, "D")), "ac");
  std::vector<Model> secondary{{"x", "X", {}, {}, true}, {"y", "Y", {}, {}, true}};
  // When every model is secondary and none is in use the list is empty; there is no fallback to
  // the first.
  EXPECT_EQ(ids(visible_models(secondary, "")), "");
  EXPECT_EQ(ids(visible_models(secondary, "y")), "y");
}

TEST(Choices, StancesAllowedPerHarness) {
  struct Case {
    const char* harness;
    const char* stance;
    bool allowed;
  };
  // The limits depend on exact names. "Codex" does not get the limits of "codex", so plan is
  // allowed, while "Manual" is not the "manual" that codex accepts.
  const Case cases[] = {
      {"claude_code", "plan", true},
      {"opencode", "bypassPermissions", true},
      {"codex", "plan", false},
      {"codex", "manual", true},
      {"codex", "bypassPermissions", true},
      {"pi", "manual", false},
      {"pi", "plan", false},
      {"grok", "auto", true},
      {"fx", "plan", false},
      {"fx", "bypassPermissions", true},
      {"Codex", "plan", true},
      {"codex", "Manual", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stance_allowed(c.harness, c.stance), c.allowed) << c.harness << " " << c.stance;
  }
}

TEST(Choices, WindowsFollowContentOnlyPastOnePixel) {
  struct Case {
    float cw, ch, ww, wh;
    bool height_only, resize;
  };
  // A difference of exactly one pixel is left alone, so rounding alone does not cause a resize. In
  // the last row 41.5 rounds up to 42, two past the window's 40.
  const Case cases[] = {
      {301, 40, 300, 40, false, false},     // 1.0 px off
      {300.4f, 40, 300, 40, false, false},  // rounds to 301: still 1 px
      {301.5f, 40, 300, 40, false, true},   // 1.5 px wider
      {300, 42, 300, 40, false, true},      // 2 px taller
      {400, 40, 300, 40, true, false},      // the panel: width alone
      {300, 41.5f, 300, 40, true, true},
  };
  for (const Case& c : cases) {
    FitDecision fit = fit_to_content(c.cw, c.ch, c.ww, c.wh, c.height_only);
    EXPECT_EQ(fit.resize, c.resize) << c.cw << "x" << c.ch;
  }
  // With height only, the width returned is the window's own 300, not the content's 400, so
  // applying the result leaves the width unchanged.
  FitDecision panel = fit_to_content(400, 41.5f, 300, 40, true);
  EXPECT_EQ(panel.width, 300);
  EXPECT_EQ(panel.height, 42);
}

}  // namespace
}  // namespace nolm::devaze
