// The view kit end to end: a window on the test's X display driven by XTest
// (the server's own pointer and keyboard events, through Qt's xcb input)
// and read back from the screen with XGetImage.
#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>

#include "input/text_input_qt.h"
#include "panel/kit.h"
#include "support/x_input.h"
#include "view/window_qt.h"

namespace nolm::devaze {
namespace {

using namespace view;

// Members are built top to bottom and destroyed in reverse, so input exists before the window's
// callback can use it and outlives the window. The callback holds this, so a Scene must stay where
// it was made.
struct Scene {
  int clicks = 0;
  std::shared_ptr<TextInput> input = std::make_shared<TextInput>("", 1);
  ViewWindow window{[this](ViewContext& context) {
    input->hooks = window_input_hooks(context);
    Element root =
        div().with_id("root").size(300, 160).bg(black(1)).padding(Edges::all(10)).gap(10);
    Element row = option_row("choice", 0, false);
    row.children.push_back(option_number(0));
    row.children.push_back(label("First answer"));
    row.on_press.push_back({1, [this](PointerEvent&) { ++clicks; }});
    root.children.push_back(std::move(row));
    Element field = text_input_element(input, context);
    field.id = "input";
    root.children.push_back(std::move(field));
    return root;
  }};
};

// Qt's event loop keeps running while done is polled, which lets X events reach the window. The
// result is false if done still fails after 20 seconds.
bool wait_for(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

TEST(EndToEnd, ServerClicksHoversAndKeysReachTheElements) {
  nolm::testing::XInput x(std::getenv("DISPLAY"));
  ASSERT_TRUE(x.ok());
  Scene scene;
  scene.window.setWindowFlag(Qt::FramelessWindowHint);
  scene.window.resize(300, 160);
  scene.window.move(40, 40);
  scene.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&scene.window));
  qreal ratio = scene.window.devicePixelRatioF();
  // XTest and XGetImage count device pixels while Qt's layout counts logical ones, hence the
  // ratio. With the window at (40, 40) and a ratio of 2, local (10, 20) becomes (50, 60) and then
  // (100, 120).
  auto global = [&](float lx, float ly) {
    QPoint p = scene.window.mapToGlobal(QPoint(int(lx), int(ly)));
    return QPoint(int(p.x() * ratio), int(p.y() * ratio));
  };
  const Element* row = scene.window.find("choice0");
  ASSERT_NE(row, nullptr);
  Rect r = row->bounds;
  // Eight pixels in from the right edge the row shows its plain background, clear of the number
  // and label, so one pixel is enough to tell its colour.
  QPoint over = global(r.right() - 8, r.y + r.h / 2);

  // The row's own grey on black: white 0.08 is 20.
  ASSERT_TRUE(wait_for([&] { return std::abs(x.at(over.x(), over.y()).r - 20) <= 2; }))
      << x.at(over.x(), over.y()).r;
  // The pointer moves only after the resting colour was seen, so the change to the hover colour
  // can be put down to this move.
  x.move(over.x(), over.y());
  ASSERT_TRUE(wait_for([&] { return scene.window.hovered_ids().count("choice0") > 0; }));
  // Under the pointer: white 0.13 is 33, as the screen shows it.
  EXPECT_TRUE(wait_for([&] { return std::abs(x.at(over.x(), over.y()).r - 33) <= 2; }))
      << x.at(over.x(), over.y()).r;
  x.click(over.x(), over.y());
  EXPECT_TRUE(wait_for([&] { return scene.clicks == 1; }));

  Rect field = scene.window.find("input")->bounds;
  QPoint in_field = global(field.x + 20, field.y + field.h / 2);
  x.click(in_field.x(), in_field.y());
  ASSERT_TRUE(wait_for([&] { return scene.window.is_focused(scene.input->focus()); }));
  // Server key events go to the window that has X input focus, which the field's focus inside the
  // view does not settle. The window therefore asks for activation before the first key.
  scene.window.activateWindow();
  x.key(XK_h);
  x.key(XK_i);
  ASSERT_TRUE(wait_for([&] { return scene.input->text() == "hi"; })) << scene.input->text();
  // The caret stands after "hi" at byte 2, so Shift+Left selects bytes 1 to 2, the "i". Backspace
  // then removes that selection and leaves "h".
  x.key(XK_Left, XK_Shift_L);
  EXPECT_TRUE(wait_for([&] { return scene.input->selection() == ByteRange{1, 2}; }));
  x.key(XK_BackSpace);
  EXPECT_TRUE(wait_for([&] { return scene.input->text() == "h"; })) << scene.input->text();
}

}  // namespace
}  // namespace nolm::devaze
