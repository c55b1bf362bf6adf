// The text input element under Xvfb: QTest key strokes for the twelve
// bindings and the keys that travel on, the composer's six lines scrolled
// to the caret, selection rectangles, the caret and the placeholder in the
// pixels, and the input method's events and queries.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QTest>

#include "input/text_input_qt.h"
#include "shot.h"

namespace nolm::devaze {
namespace {

using namespace view;
using testing_view::near;
using testing_view::pixel;
using testing_view::shot;

// A panel of one input on black, with the parent's own key handler.
struct Harness {
  std::shared_ptr<TextInput> input;
  std::vector<std::string> parent_keys;
  float width;
  std::unique_ptr<ViewWindow> window;

  Harness(std::string placeholder, uint32_t max_lines, float w = 300) : width(w) {
    input = std::make_shared<TextInput>(std::move(placeholder), max_lines);
    window = std::make_unique<ViewWindow>([this](ViewContext& context) {
      input->hooks = window_input_hooks(context);
      Element root = div().with_id("panel").bg(black(1)).padding(Edges::all(10));
      root.style.width = px(width + 20);
      root.on_key = [this](KeyEvent& e) { parent_keys.push_back(e.keys); };
      Element field = text_input_element(input, context);
      field.id = "input";
      root.children.push_back(std::move(field));
      return root;
    });
    window->resize(int(width + 20), 200);
  }
  const Rect& text_box() { return window->find("input")->children[0].bounds; }
  void focus() { window->focus(input->focus()); }
};

TEST(TextInputView, TheTwelveStrokesReachTheFocusedInput) {
  Harness h("", 6);
  h.input->set_text("abcd");
  h.focus();
  ViewWindow* w = h.window.get();
  struct Stroke {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::string text;
    ByteRange selection;
  };
  QGuiApplication::clipboard()->setText("XY");
  const Stroke strokes[] = {
      {Qt::Key_Left, {}, "abcd", {3, 3}},
      {Qt::Key_Backspace, {}, "abd", {2, 2}},
      {Qt::Key_Delete, {}, "ab", {2, 2}},
      {Qt::Key_Home, {}, "ab", {0, 0}},
      {Qt::Key_Right, {}, "ab", {1, 1}},
      {Qt::Key_Right, Qt::ShiftModifier, "ab", {1, 2}},
      {Qt::Key_Left, Qt::ShiftModifier, "ab", {1, 1}},
      {Qt::Key_End, {}, "ab", {2, 2}},
      {Qt::Key_V, Qt::ControlModifier, "abXY", {4, 4}},
      {Qt::Key_A, Qt::ControlModifier, "abXY", {0, 4}},
      {Qt::Key_C, Qt::ControlModifier, "abXY", {0, 4}},
      {Qt::Key_X, Qt::ControlModifier, "", {0, 0}},
  };
  for (const Stroke& s : strokes) {
    QTest::keyClick(w, s.key, s.mods);
    EXPECT_EQ(h.input->text(), s.text) << QTest::toString(s.key);
    EXPECT_EQ(h.input->selection(), s.selection) << QTest::toString(s.key);
  }
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "abXY");
  EXPECT_TRUE(h.parent_keys.empty());
}

TEST(TextInputView, EnterEscapeUpAndDownTravelOnUnchanged) {
  Harness h("", 6);
  h.input->set_text("hello");
  h.focus();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Up, Qt::Key_Down, Qt::Key_Tab}) {
    QTest::keyClick(h.window.get(), key);
  }
  QTest::keyClick(h.window.get(), Qt::Key_Home, Qt::ShiftModifier);
  EXPECT_EQ(h.parent_keys,
            (std::vector<std::string>{"enter", "escape", "up", "down", "tab", "shift-home"}));
  EXPECT_EQ(h.input->text(), "hello");
  EXPECT_EQ(h.input->selection(), (ByteRange{5, 5}));
  // Typed characters without an input method still type.
  QTest::keyClicks(h.window.get(), "!?");
  EXPECT_EQ(h.input->text(), "hello!?");
}

TEST(TextInputView, ControlAWithoutFocusDoesNothing) {
  Harness h("", 6);
  h.input->set_text("hello");
  QTest::keyClick(h.window.get(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(h.input->selection(), (ByteRange{5, 5}));
  EXPECT_EQ(h.parent_keys, (std::vector<std::string>{"ctrl-a"}));
}

std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
  return text;
}

// Words enough to wrap into `lines` lines at a width, as the input lays them out.
std::string text_of_lines(float width, size_t lines) {
  Harness probe("", 100, width);
  for (int n = 1; n < 400; ++n) {
    probe.input->set_text(words(n));
    probe.window->refresh();
    size_t shown = size_t(std::lround(probe.text_box().h / 18));
    if (shown == lines) return words(n);
    if (shown > lines) break;
  }
  return {};
}

TEST(TextInputView, AnEightLineComposerShowsSixLinesScrolledToTheCaret) {
  Harness h("", 6, 200);
  std::string eight = text_of_lines(200, 8);
  ASSERT_FALSE(eight.empty());
  h.input->set_text(eight);
  h.focus();
  shot(*h.window);
  EXPECT_FLOAT_EQ(h.text_box().h, 6 * 18);
  EXPECT_FLOAT_EQ(h.input->scroll_top, 2 * 18);
  EXPECT_FLOAT_EQ(h.input->painted_line_height, 18);
  QTest::keyClick(h.window.get(), Qt::Key_Home);
  shot(*h.window);
  EXPECT_EQ(h.input->caret(), 0u);
  EXPECT_FLOAT_EQ(h.input->scroll_top, 0);
  // An empty composer is one line high; the search field stays at one.
  h.input->set_text("");
  h.window->refresh();
  EXPECT_FLOAT_EQ(h.text_box().h, 18);
  Harness search("Search tasks  Ctrl+F", 1, 200);
  search.input->set_text(eight);
  search.window->refresh();
  EXPECT_FLOAT_EQ(search.text_box().h, 18);
}

TEST(TextInputView, AThreeLineSelectionPaintsThreeRectangles) {
  Harness h("", 6, 200);
  std::string four = text_of_lines(200, 4);
  ASSERT_FALSE(four.empty());
  h.input->set_text(four);
  h.focus();
  shot(*h.window);
  const Rect box = h.text_box();
  // From the middle of line two to the middle of line four.
  size_t start = offset_at_point(*h.input, box.x + 60, box.y + 18 + 9);
  size_t end = offset_at_point(*h.input, box.x + 60, box.y + 54 + 9);
  ASSERT_LT(start, end);
  h.input->select_range({byte_to_utf16(four, start), byte_to_utf16(four, end)});
  QImage image = shot(*h.window);
  testing_view::save_for_review(image, "input-selection");
  // #FFD233 at 30 % over black, where no glyph stands: the far right of
  // line two, the left edge of lines three and four, nothing on line one.
  auto selected = [&](float x, float y) { return near(pixel(image, x, y), 77, 63, 15, 8); };
  EXPECT_TRUE(selected(box.right() - 1, box.y + 18 + 1));
  EXPECT_TRUE(selected(box.x + 0.5f, box.y + 36 + 1));
  EXPECT_TRUE(selected(box.right() - 1, box.y + 36 + 1));
  EXPECT_TRUE(selected(box.x + 0.5f, box.y + 54 + 1));
  EXPECT_FALSE(selected(box.right() - 1, box.y + 54 + 1));
  EXPECT_FALSE(selected(box.right() - 1, box.y + 1));
  EXPECT_FALSE(selected(box.x + 0.5f, box.y + 18 + 1));
}

TEST(TextInputView, TheCaretShowsOnlyWhileFocused) {
  Harness h("", 6);
  h.input->set_text("");
  QImage unfocused = shot(*h.window);
  Rect box = h.text_box();
  EXPECT_TRUE(near(pixel(unfocused, box.x + 1, box.y + 9), 0, 0, 0, 2));
  h.focus();
  QImage focused = shot(*h.window);
  // 2 px of #FFD23F at the left edge of the first line.
  EXPECT_TRUE(near(pixel(focused, box.x + 0.5f, box.y + 9), 0xFF, 0xD2, 0x3F, 4));
  EXPECT_TRUE(near(pixel(focused, box.x + 1.5f, box.y + 9), 0xFF, 0xD2, 0x3F, 4));
  EXPECT_TRUE(near(pixel(focused, box.x + 3, box.y + 9), 0, 0, 0, 2));
  // A selection takes the caret's place.
  h.input->set_text("abc");
  h.input->select_range({0, 3});
  QImage selected = shot(*h.window);
  auto end = rect_for_range(*h.input, {3, 3}, *h.input->painted_bounds);
  ASSERT_TRUE(end);
  EXPECT_FALSE(near(pixel(selected, end->x + 0.5f, end->y + 9), 0xFF, 0xD2, 0x3F, 4));
}

// The rectangle stands in the bounds it is given, from the painted layout;
// a start that layout does not hold has none, an end it does not hold is
// taken at the start.
TEST(TextInputView, TheInputMethodRectangleComesFromThePaintedLayout) {
  Harness h("", 6);
  h.focus();
  EXPECT_EQ(rect_for_range(*h.input, {0, 0}, InputRect{0, 0, 100, 18}), std::nullopt);
  h.input->set_text("abc");
  shot(*h.window);
  const float lh = h.input->painted_line_height;
  auto at_end = rect_for_range(*h.input, {3, 3}, InputRect{40, 60, 100, 18});
  ASSERT_TRUE(at_end);
  auto span = rect_for_range(*h.input, {0, 3}, InputRect{40, 60, 100, 18});
  ASSERT_TRUE(span);
  EXPECT_FLOAT_EQ(span->x, 40);
  EXPECT_FLOAT_EQ(span->y, 60);
  EXPECT_FLOAT_EQ(span->w, at_end->x - 40);
  EXPECT_GT(span->w, 0);
  EXPECT_FLOAT_EQ(at_end->w, 0);
  EXPECT_FLOAT_EQ(at_end->h, lh);
  // Longer than what was painted, until the next frame.
  h.input->set_text("abcdefghij");
  EXPECT_EQ(rect_for_range(*h.input, {8, 8}, InputRect{40, 60, 100, 18}), std::nullopt);
  auto open_end = rect_for_range(*h.input, {1, 8}, InputRect{40, 60, 100, 18});
  ASSERT_TRUE(open_end);
  EXPECT_FLOAT_EQ(open_end->w, 0);
  EXPECT_FLOAT_EQ(open_end->h, lh);
}

TEST(TextInputView, TheEmptySearchFieldShowsItsPlaceholderDimmed) {
  Harness h("Search tasks  Ctrl+F", 1);
  h.focus();
  QImage image = shot(*h.window);
  testing_view::save_for_review(image, "input-placeholder");
  Rect box = h.text_box();
  int brightest = 0, lit = 0;
  for (float y = box.y; y < box.bottom(); y += 0.5f) {
    for (float x = box.x + 3; x < box.x + 200; x += 0.5f) {
      QColor c = pixel(image, x, y);
      brightest = std::max(brightest, c.red());
      if (c.red() > 20) ++lit;
    }
  }
  EXPECT_GT(lit, 50);             // the text is there
  EXPECT_NEAR(brightest, 77, 6);  // white at 0.3 over black, at most
  EXPECT_EQ(h.input->painted_layout, nullptr);
}

TEST(TextInputView, TheInputMethodComposesAndCommits) {
  Harness h("", 6);
  h.focus();
  // A focused input takes the input method's text once it is painted, not
  // when the panel is merely laid out.
  h.window->refresh();
  EXPECT_EQ(h.window->input_client(), nullptr);
  QInputMethodEvent early("x", {});
  QCoreApplication::sendEvent(h.window.get(), &early);
  EXPECT_EQ(h.input->text(), "");
  shot(*h.window);
  ASSERT_EQ(h.window->input_client() != nullptr, true);
  QInputMethodEvent compose("\xE6\xBC\xA2", {});
  QCoreApplication::sendEvent(h.window.get(), &compose);
  EXPECT_EQ(h.input->text(), "\xE6\xBC\xA2");
  EXPECT_EQ(h.input->composition(), (ByteRange{0, 3}));
  QInputMethodEvent commit;
  commit.setCommitString("\xE5\xAD\x97");
  QCoreApplication::sendEvent(h.window.get(), &commit);
  EXPECT_EQ(h.input->text(), "\xE5\xAD\x97");
  EXPECT_EQ(h.input->composition(), std::nullopt);
  QInputMethodEvent typed;
  typed.setCommitString("ok");
  QCoreApplication::sendEvent(h.window.get(), &typed);
  EXPECT_EQ(h.input->text(), "\xE5\xAD\x97ok");
  shot(*h.window);
  // The caret's rectangle: no width, one line high.
  QRectF caret = h.window->inputMethodQuery(Qt::ImCursorRectangle).toRectF();
  EXPECT_EQ(caret.width(), 0);
  EXPECT_EQ(caret.height(), 18);
  EXPECT_EQ(h.window->inputMethodQuery(Qt::ImCursorPosition).toInt(), 3);
  EXPECT_EQ(h.window->inputMethodQuery(Qt::ImSurroundingText).toString().toStdString(),
            "\xE5\xAD\x97ok");
  // The queries the input answers nothing of: no hints.
  EXPECT_EQ(h.window->inputMethodQuery(Qt::ImHints).toInt(), int(Qt::ImhNone));
  auto index = utf16_index_at_point(*h.input, h.text_box().x + 200, h.text_box().y + 5);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(utf16_index_at_point(*h.input, h.text_box().x - 5, h.text_box().y + 5), std::nullopt);
}

// The focus moving off a composing input ends its composition with the
// composed text kept, and the input method's next text reaches no input
// until a focused one is painted.
TEST(TextInputView, FocusLeavingEndsTheCompositionKeepingItsText) {
  Harness h("", 6);
  h.focus();
  h.input->set_text("ab");
  shot(*h.window);
  QInputMethodEvent compose("cd", {});
  QCoreApplication::sendEvent(h.window.get(), &compose);
  ASSERT_EQ(h.input->composition(), (ByteRange{2, 4}));
  auto elsewhere = std::make_shared<FocusHandle>();
  h.window->focus(elsewhere);
  EXPECT_EQ(h.input->text(), "abcd");
  EXPECT_EQ(h.input->composition(), std::nullopt);
  EXPECT_EQ(h.input->selection(), (ByteRange{4, 4}));
  QInputMethodEvent late;
  late.setCommitString("x");
  QCoreApplication::sendEvent(h.window.get(), &late);
  EXPECT_EQ(h.input->text(), "abcd");
  // Focused again, it composes anew from where it was.
  h.focus();
  shot(*h.window);
  QInputMethodEvent again("e", {});
  QCoreApplication::sendEvent(h.window.get(), &again);
  EXPECT_EQ(h.input->text(), "abcde");
  EXPECT_EQ(h.input->composition(), (ByteRange{4, 5}));
}

// The composition, and only it, is underlined by one line of 1 px in the
// text's colour.
TEST(TextInputView, TheCompositionIsUnderlinedByOnePixelLine) {
  Harness h("", 6);
  h.focus();
  h.input->set_text("ww");
  h.input->run(InputAction::End);
  shot(*h.window);
  QInputMethodEvent compose("ww", {});
  QCoreApplication::sendEvent(h.window.get(), &compose);
  ASSERT_EQ(h.input->composition(), (ByteRange{2, 4}));
  QImage image = shot(*h.window);
  testing_view::save_for_review(image, "input-composition");
  auto before = rect_for_range(*h.input, {0, 2}, *h.input->painted_bounds);
  auto composed = rect_for_range(*h.input, {2, 4}, *h.input->painted_bounds);
  ASSERT_TRUE(before && composed);
  // Rows lit across (nearly) the whole span: an underline, never a glyph.
  auto full_rows = [&](float from, float to, std::vector<int>& rows) {
    const Rect box = h.text_box();
    for (int y = int(box.y); y < int(box.y + 18); ++y) {
      int lit = 0, all = 0;
      for (int x = int(from) + 1; x < int(to) - 1; ++x, ++all)
        if (pixel(image, float(x) + 0.5f, float(y) + 0.5f).red() > 100) ++lit;
      if (all > 0 && lit * 10 >= all * 9) rows.push_back(y);
    }
  };
  std::vector<int> under_composition, under_text;
  full_rows(composed->x, composed->x + composed->w, under_composition);
  full_rows(before->x, before->x + before->w, under_text);
  EXPECT_EQ(under_composition.size(), 1u);
  EXPECT_TRUE(under_text.empty());
}

TEST(TextInputView, PressesPlaceTheCaretAndDragsSelectEvenReleasedOutside) {
  Harness h("", 6);
  h.input->set_text("hello world");
  shot(*h.window);
  Rect box = h.text_box();
  QPoint start(int(box.x + 1), int(box.y + 9));
  QTest::mousePress(h.window.get(), Qt::LeftButton, {}, start);
  EXPECT_TRUE(h.window->is_focused(h.input->focus()));
  EXPECT_EQ(h.input->caret(), 0u);
  QTest::mouseMove(h.window.get(), QPoint(int(box.x + 40), int(box.y + 9)));
  EXPECT_GT(h.input->selection().end, 0u);
  QTest::mouseRelease(h.window.get(), Qt::LeftButton, {}, QPoint(int(box.right() + 5), 150));
  EXPECT_FALSE(h.input->dragging());
  // Shift+press extends from the caret.
  h.input->run(InputAction::End);
  QTest::mouseClick(h.window.get(), Qt::LeftButton, Qt::ShiftModifier, start);
  EXPECT_EQ(h.input->selection(), (ByteRange{0, 11}));
  EXPECT_TRUE(h.input->caret_at_start());
}

}  // namespace
}  // namespace nolm::devaze
