// The view gallery: every icon kind and size, menus and choice rows with
// and without the pointer, key hints, the pull-request glyphs, the blob in
// both modes, the notches, faces and text inputs, grabbed and checked by
// region and colour, and saved for review. The Scaled cases run again at
// 1.25, 1.5 and 2.
#include <gtest/gtest.h>

#include <QTest>

#include "bots/faces_qt.h"
#include "icons/icons_qt.h"
#include "input/text_input_qt.h"
#include "overlay/painters_qt.h"
#include "panel/kit.h"
#include "shot.h"
#include "view/image_qt.h"

namespace nolm::devaze {
namespace {

using namespace view;
using testing_view::near;
using testing_view::pixel;
using testing_view::shot;

// Scans the whole image for its highest alpha, from 0 to 255; an image with no pixels gives 0.
// This measures how solid an icon's strokes get without knowing where they lie.
int max_alpha(const QImage& image) {
  int most = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) most = std::max(most, qAlpha(image.pixel(x, y)));
  }
  return most;
}

// The image `icon` asks for: the colour packed and as its text.
std::shared_ptr<const Image> image_of(IconKind kind, uint32_t px, const Colour& colour) {
  // Both forms come from the same rounded bytes, so the packed colour and the text handed to
  // icon_image cannot disagree.
  const Rgba8 bytes = to_rgba8(colour);
  return icon_image(kind, px, pack_rgba(bytes), colour_text(bytes));
}

TEST(IconImages, EveryKindAndSizeInItsColour) {
  for (IconKind kind : kIconKinds) {
    // The sizes are pixels of the image itself, 11 to 24, the same range the gallery lays out in
    // logical pixels.
    for (uint32_t px = 11; px <= 24; ++px) {
      auto opaque = image_of(kind, px, white(1));
      auto faded = image_of(kind, px, white(0.4f));
      const QImage& a = opaque->raster({});
      const QImage& b = faded->raster({});
      ASSERT_EQ(a.width(), int(px));
      // Thin strokes at small sizes never cover a whole pixel.
      int full = max_alpha(a);
      EXPECT_GE(full, px >= 16 ? 240 : 180) << int(kind) << " at " << px;
      // Compared with the alpha just measured rather than with 255, so thin strokes are held to
      // the same ratio: a full 255 should give 102 at 0.4, and a full 180 should give 72, each
      // within 3.
      EXPECT_NEAR(max_alpha(b), full * 0.4, 3) << int(kind) << " at " << px;
      // Comparing shared pointers compares identity: asking again for the same kind, size and
      // colour must hand back the very same object, while another alpha must give a different one.
      EXPECT_EQ(image_of(kind, px, white(1)), opaque);  // one entry
      EXPECT_NE(faded, opaque);
    }
  }
  // The send disc is transparent on its arrow and solid around it.
  QImage disc =
      image_of(IconKind::Send, 24, white(1))->raster({}).convertToFormat(QImage::Format_ARGB32);
  // The positions are pixels of the 24 px raster. The limits 40 and 250 leave room for
  // antialiasing at the edges of the arrow and the disc.
  EXPECT_LT(qAlpha(disc.pixel(12, 13)), 40);
  EXPECT_LT(qAlpha(disc.pixel(12, 9)), 40);
  EXPECT_GT(qAlpha(disc.pixel(5, 12)), 250);
  EXPECT_GT(qAlpha(disc.pixel(12, 20)), 250);
  // The markup is drawn in the colour text it is given, under the packed colour's key.
  EXPECT_NE(icon_image(IconKind::Return, 13, pack_rgba({255, 210, 63, 255}), "#ffd23f")
                ->document()
                .find("stroke=\"#ffd23f\""),
            std::string::npos);
  // Kept as markup for what the other kinds render from.
  EXPECT_EQ(image_of(IconKind::Magnifier, 14, white(0.4f))->document(),
            icon_document(IconKind::Magnifier, 14, to_rgba8(white(0.4f))));
}

TEST(KeyHints, ArrowsAndReturnBecomeIcons) {
  // The up and down arrows stand side by side and share one icon, so the string gives four
  // children: icon, text, icon, text.
  Element hint = hint_text("\u2191\u2193 navigate   \u23CE select", 11, white(0.4f), 1);
  ASSERT_EQ(hint.children.size(), 4u);
  EXPECT_NE(hint.children[0].image, nullptr);
  // The spaces around the words stay in the text pieces; they are what separates one hint from the
  // next.
  EXPECT_EQ(hint.children[1].text, " navigate   ");
  EXPECT_NE(hint.children[2].image, nullptr);
  EXPECT_EQ(hint.children[3].text, " select");
  EXPECT_TRUE(hint.children[1].style.no_wrap);
  EXPECT_EQ(hint.children[0].style.width.value, 11);
}

Element section(std::string id) {
  return div().with_id(std::move(id)).row().gap(6).padding(Edges::all(6)).items_center();
}

// Builds the whole element tree afresh on each call. The ids given here are how the checks find
// their regions, so renaming or reordering a section means changing check_gallery too. The two
// inputs are passed in because their text must outlive any single build.
Element gallery(ViewContext& context, const std::shared_ptr<TextInput>& typed,
                const std::shared_ptr<TextInput>& empty) {
  float scale = context.scale();
  // Lightness 0.12 is grey 31 of 255, the base for the expected values wherever translucent white
  // lies over the gallery.
  Element root = div().with_id("gallery").bg(hsla(0, 0, 0.12f, 1)).padding(Edges::all(8)).gap(6);
  root.style.width = px(760);
  Element icons = div().with_id("icons").gap(2);
  for (IconKind kind : kIconKinds) {
    Element line = section("icons" + std::to_string(int(kind)));
    // Tighter than a usual section: 28 icons take 2 × 245 px, with 27 gaps of 2 and 1 px of
    // padding at each side 546 px, well inside the 744 px the root leaves.
    line.style.padding = Edges::all(1);
    line.style.gap = 2;
    for (Colour colour : {white(1), white(0.4f)}) {
      for (float size = 11; size <= 24; size += 1)
        line.children.push_back(icon(kind, size, colour, scale));
    }
    icons.children.push_back(std::move(line));
  }
  root.children.push_back(std::move(icons));

  Element menus = section("menus");
  // Replaces the section's centring, so the menu, the choices and the hints start at the same top
  // although their heights differ.
  menus.style.align_items = Align::Start;
  Element menu = menu_panel(180);
  for (size_t i = 0; i < 3; ++i)
    menu.children.push_back(menu_row("menu", i, "Model " + std::to_string(i), i == 0));
  menus.children.push_back(std::move(menu));
  Element choices = div().with_id("choices").gap(4).width(px(220));
  for (size_t i = 0; i < 3; ++i) {
    // Row 1 alone is selected; the checks use choice1 as the selected row and choice0 as the plain
    // one.
    Element row = option_row("choice", i, i == 1);
    row.children.push_back(option_number(i));
    row.children.push_back(label("Answer " + std::to_string(i)).text_colour(white(0.95f)));
    choices.children.push_back(std::move(row));
  }
  menus.children.push_back(std::move(choices));
  Element hints = div().gap(6);
  hints.children.push_back(
      hint_text("\u2191\u2193 navigate   \u23CE select", 11, white(0.4f), scale).with_id("hint"));
  hints.children.push_back(
      hint_text("Ctrl+N New   \u2191\u2193 Tasks   Esc", 12, white(0.4f), scale));
  hints.children.push_back(hint_text("Next  \u23CE", 13, white(0.5f), scale));
  menus.children.push_back(std::move(hints));
  root.children.push_back(std::move(menus));

  Element glyphs = section("glyphs");
  // The order is a contract with the colour table in check_gallery: pr0 merged, pr1 failing
  // checks, pr2 draft, pr3 plainly open.
  const std::tuple<const char*, const char*, bool> prs[] = {
      {"MERGED", "", false}, {"OPEN", "FAILING", false}, {"OPEN", "", true}, {"OPEN", "", false}};
  int n = 0;
  for (auto [state, checks, draft] : prs) {
    PrMark pr;
    pr.state = state, pr.checksState = checks, pr.isDraft = draft;
    glyphs.children.push_back(pr_status_glyph(pr, 24, scale).with_id("pr" + std::to_string(n++)));
  }
  root.children.push_back(std::move(glyphs));

  Element blobs = section("blobs");
  int b = 0;
  // Numbers the six looks in loop order: blob0 to blob2 are the side form at progress 0, 0.5 and
  // 1, blob3 to blob5 the drop at the same three steps.
  for (bool side : {true, false}) {
    for (float progress : {0.0f, 0.5f, 1.0f}) {
      // The drop's frame is 110 high although its canvas is 40, because at progress 1 the disc is
      // painted 24 px below the canvas and needs empty room there.
      Element frame = div().with_id("blobframe" + std::to_string(b)).size(110, side ? 40 : 110);
      const BlobLook look{true, rgb(0xFFD23F), progress, side};
      // The look is captured by value, since the painter callback runs after this loop's variables
      // are gone. The counter moves on only here, after the frame has used the same number.
      Element canvas = surface([look](QPainter& painter, const Rect& r) {
                         paint_bridge(painter, r, look);
                       }).with_id("blob" + std::to_string(b++));
      canvas.style.width = px(110);
      canvas.style.height = px(40);
      frame.children.push_back(std::move(canvas));
      blobs.children.push_back(std::move(frame));
    }
  }
  blobs.style.align_items = Align::Start;
  root.children.push_back(std::move(blobs));

  Element notches = section("notches");
  for (bool right : {true, false}) {
    // The side is captured by value for the same reason as the blob's look: painting happens
    // later.
    Element notch = surface(
        [right](QPainter& painter, const Rect& r) { paint_ear(painter, r, rgb(0x09BB83), right); });
    notches.children.push_back(
        std::move(notch).with_id(right ? "notch-right" : "notch-left").size(12, 12));
  }
  root.children.push_back(std::move(notches));

  Element faces = section("faces");
  // Each size is shown twice, first without an avatar and then with one; only the first carries an
  // id, so only it is checked by pixel.
  for (float size : {16.0f, 20.0f, 26.0f, 28.0f}) {
    faces.children.push_back(bot_face_image("bot-1", std::nullopt, size, scale)
                                 .with_id("face" + std::to_string(int(size))));
    faces.children.push_back(bot_face_image("bot-2", Avatar{"sun", 340}, size, scale));
  }
  root.children.push_back(std::move(faces));

  Element inputs = div().with_id("inputs").gap(6).width(px(300));
  Element a = text_input_element(typed, context);
  a.id = "typed";
  inputs.children.push_back(std::move(a));
  Element e = text_input_element(empty, context);
  e.id = "search";
  inputs.children.push_back(std::move(e));
  root.children.push_back(std::move(inputs));
  return root;
}

// The inputs are declared before the window because members are built in that order and the
// window's callback reads them. That callback holds this object's address, so a Gallery has to
// stay where it was built for as long as its window lives.
struct Gallery {
  std::shared_ptr<TextInput> typed = std::make_shared<TextInput>("", 4);
  std::shared_ptr<TextInput> empty = std::make_shared<TextInput>("Search tasks  Ctrl+F", 1);
  ViewWindow window{[this](ViewContext& c) { return gallery(c, typed, empty); }};
  Gallery() {
    typed->set_text("Fix the flaky upload test and open a pull request");
    // As wide as the gallery's root, so the root spans the window from edge to edge.
    window.resize(760, 720);
  }
  // Returns a copy of the bounds in logical pixels, which stays valid when the tree is built
  // again. An unknown id gives an empty rectangle rather than a failure here.
  Rect at(const std::string& id) {
    const Element* e = window.find(id);
    return e ? e->bounds : Rect{};
  }
};

// The most saturated pixel of a region: the glyph's stroke colour.
QColor strongest(const QImage& image, const Rect& r) {
  QColor best;
  int most = -1;
  // Half a logical pixel is at most one device pixel up to a scale of 2, so no column or row is
  // skipped at the scales tested.
  for (float y = r.y; y < r.bottom(); y += 0.5f) {
    for (float x = r.x; x < r.right(); x += 0.5f) {
      QColor c = pixel(image, x, y);
      int spread =
          std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
      // Saturation counts four times, so a full stroke beats its antialiased edge: #FF453A scores
      // 197 × 4 + 255 = 1043, its even mix with grey 31 about 539. Brightness decides for near
      // greys: #8E8E93 scores 5 × 4 + 147 = 167 against the background's 31.
      int score = spread * 4 + c.value();
      if (score > most) most = score, best = c;
    }
  }
  return best;
}

// Shared by the plain and the scaled test. The shot is taken first and the regions are then looked
// up in the same window, so bounds and pixels belong to one layout.
void check_gallery(const std::string& name) {
  Gallery g;
  QImage image = shot(g.window);
  testing_view::save_for_review(image, name);
  qreal ratio = g.window.devicePixelRatioF();
  // The grab is in device pixels: at a ratio of 1.25 it must be 950 wide.
  EXPECT_EQ(image.width(), int(std::lround(760 * ratio)));

  // Pull-request glyphs in their four colours.
  const int expected[][3] = {
      {0xbf, 0x5a, 0xf2}, {0xff, 0x45, 0x3a}, {0x8e, 0x8e, 0x93}, {0x30, 0xd1, 0x58}};
  for (int i = 0; i < 4; ++i) {
    QColor c = strongest(image, g.at("pr" + std::to_string(i)));
    EXPECT_TRUE(near(c, expected[i][0], expected[i][1], expected[i][2], 24))
        << i << " " << c.name().toStdString();
  }
  // The side blob: black at the moving disc's centre; apart at P = 1, the
  // body's cap and the blob show grey between them only above the bridge.
  for (int i = 0; i < 3; ++i) {
    Rect r = g.at("blob" + std::to_string(i));
    // Repeats the progress steps the gallery gave blob0 to blob2.
    float progress = 0.5f * float(i);
    // The disc's centre moves left as progress grows: 64 px from the canvas's left edge at 0, 42
    // at 0.5 and 20 at 1.
    float mx = r.x + 44 + 20 - progress * 44;
    EXPECT_TRUE(near(pixel(image, mx, r.y + 20), 0, 0, 0, 4)) << i;
    EXPECT_TRUE(near(pixel(image, r.x + 90, r.y + 20), 0, 0, 0, 4)) << i;  // the body
  }
  Rect apart = g.at("blob2");
  EXPECT_FALSE(near(pixel(image, apart.x + 42, apart.y + 1), 0, 0, 0, 10));
  // The drop: 20 px above the edge at rest, 24 px below it at P = 1.
  Rect rest = g.at("blob3"), fallen = g.at("blob5");
  EXPECT_TRUE(near(pixel(image, rest.x + 55, rest.y + 25), 0, 0, 0, 4));
  EXPECT_TRUE(near(pixel(image, fallen.x + 55, fallen.y + 40 + 24), 0, 0, 0, 4));
  // The spot that is black once the drop has fallen must not be black at rest, which shows that
  // the disc moved.
  EXPECT_FALSE(near(pixel(image, rest.x + 55, rest.y + 40 + 24), 0, 0, 0, 10));
  // The notches fill the sliver by their top corner.
  Rect right = g.at("notch-right"), left = g.at("notch-left");
  EXPECT_TRUE(near(pixel(image, right.right() - 1, right.y + 1), 0x09, 0xBB, 0x83, 20));
  EXPECT_FALSE(near(pixel(image, right.x + 1, right.bottom() - 1), 0x09, 0xBB, 0x83, 20));
  EXPECT_TRUE(near(pixel(image, left.x + 1, left.y + 1), 0x09, 0xBB, 0x83, 20));
  // Faces fill their boxes.
  for (int size : {16, 20, 26, 28}) {
    Rect r = g.at("face" + std::to_string(size));
    EXPECT_FLOAT_EQ(r.w, float(size));
    QColor centre = pixel(image, r.x + r.w / 2, r.y + r.h / 2);
    // Grey 31 is the gallery's own background, so a centre of that colour would mean that no face
    // was drawn there.
    EXPECT_FALSE(near(centre, 31, 31, 31, 4)) << size << " " << centre.name().toStdString();
  }
  // The choice row that is selected is lighter than the others.
  Rect chosen = g.at("choice1"), other = g.at("choice0");
  // Sampled near the top right corner, clear of the number and the label. White 0.2 over grey 31
  // gives about 76 and the plain row about 49, so a margin of 10 is comfortably met.
  EXPECT_GT(pixel(image, chosen.right() - 4, chosen.y + 4).red(),
            pixel(image, other.right() - 4, other.y + 4).red() + 10);
  // The icons row shows every kind, opaque and faded.
  Rect icons = g.at("icons");
  // White has no saturation, so here the score is brightness alone and the brightest icon pixel
  // wins.
  EXPECT_GT(strongest(image, icons).value(), 240);
}

TEST(Gallery, EverythingShowsWhereItIsPlaced) { check_gallery("gallery"); }

TEST(Gallery, TheHoveredRowTakesTheTint) {
  Gallery g;
  Rect row = g.at("choice0");
  // Near the right end at mid height, where the row's own fill shows and no label is in the way.
  float x = row.right() - 6, y = row.y + row.h / 2;
  // Has to be grabbed before the pointer moves, or there is no untinted colour to compare with.
  QColor before = pixel(shot(g.window), x, y);
  testing_view::move_pointer(&g.window, QPoint(int(x), int(y)));
  QImage hovered = shot(g.window);
  testing_view::save_for_review(hovered, "gallery-hovered");
  QColor after = pixel(hovered, x, y);
  // White 0.08 → 0.13 over the grey: 31 + 0.08 × 224 = 49, 31 + 0.13 × 224 = 60.
  EXPECT_NEAR(before.red(), 49, 3);
  EXPECT_NEAR(after.red(), 60, 3);
  Rect selected = g.at("choice1");
  // The same x serves for both rows because they share one column.
  testing_view::move_pointer(&g.window, QPoint(int(x), int(selected.y + selected.h / 2)));
  // A selected row keeps white 0.2 under the pointer.
  EXPECT_NEAR(pixel(shot(g.window), x, selected.y + selected.h / 2).red(), 76, 3);
}

TEST(Scaled, IconsAndFacesAreDrawnAtTheScreensPixels) {
  // This window is never filled; it only tells the device pixel ratio the test is running at.
  ViewWindow probe([](ViewContext&) { return div(); });
  float scale = float(probe.devicePixelRatioF());
  Element sixteen = icon(IconKind::Return, 16, white(1), scale);
  Element fourteen = icon(IconKind::Magnifier, 14, white(1), scale);
  Element thirteen = icon(IconKind::Return, 13, white(1), scale);
  Element eleven = icon(IconKind::UpDown, 11, white(1), scale);
  struct Case {
    float scale;
    int sixteen, fourteen, thirteen, eleven;
  };
  // The box's device pixels rounded up.
  const Case cases[] = {{1, 16, 14, 13, 11},
                        {1.25f, 20, 18, 17, 14},
                        {1.5f, 24, 21, 20, 17},
                        {1.75f, 28, 25, 23, 20},
                        {2, 32, 28, 26, 22}};
  // Stays false when the screen's scale is not in the table, so an unlisted scale fails the test
  // instead of passing with nothing compared.
  bool known = false;
  for (const Case& c : cases) {
    // A tolerance rather than equality, as the ratio is a converted floating-point number.
    if (std::fabs(c.scale - scale) > 0.01f) continue;
    known = true;
    EXPECT_EQ(sixteen.image->raster({}).width(), c.sixteen);
    EXPECT_EQ(fourteen.image->raster({}).width(), c.fourteen);
    EXPECT_EQ(thirteen.image->raster({}).width(), c.thirteen);
    EXPECT_EQ(eleven.image->raster({}).width(), c.eleven);
  }
  EXPECT_TRUE(known) << scale;
  // Whatever this screen's scale: 13 logical pixels at 1.25 are 16.25, drawn at 17.
  EXPECT_EQ(icon(IconKind::Return, 13, white(1), 1.25f).image->raster({}).width(), 17);
  // 11 logical pixels at 1.75 are 19.25, drawn at 20.
  EXPECT_EQ(icon(IconKind::UpDown, 11, white(1), 1.75f).image->raster({}).width(), 20);
  // The scale becomes part of the saved image's name, such as gallery-1.250000, so runs at
  // different scales do not overwrite each other.
  check_gallery("gallery-" + std::to_string(scale));
}

}  // namespace
}  // namespace nolm::devaze
