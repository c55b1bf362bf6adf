// A view window under Xvfb: presses dispatched in their phases against the
// painted rectangles, occlusion, hover styles seen in the pixels, drops,
// windows fitted to their content, and the frame timer of animations.
#include <gtest/gtest.h>

#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <fstream>

#include "panel/drop.h"
#include "panel/kit.h"
#include "shot.h"
#include "support/temp_dir.h"

namespace nolm::devaze {
namespace {

using namespace view;
using testing_view::near;
using testing_view::pixel;
using testing_view::shot;

// A model small enough for the tests: what the handlers change, and the
// order in which they saw a press.
struct Model {
  // Starts open, so the first build already contains the menu that the press has to close.
  bool menu_open = true;
  bool settings_open = false;
  // Handlers append here as they run, so comparing the whole vector checks both which handlers ran
  // and in what order.
  std::vector<std::string> seen;
};

TEST(ViewWindow, APressOutsideAnOpenMenuClosesItBeforeTheElementUnderItSeesIt) {
  Model model;
  // The handlers need the window, but the builder is handed to its constructor. The pointer is
  // therefore captured by reference and set right after construction; only handlers dereference
  // it, so it must be set before the first press.
  ViewWindow* window = nullptr;
  ViewWindow w([&](ViewContext&) {
    Element root = div().with_id("panel").size(300, 200).bg(black(1));
    root.children.push_back(div().with_id("row").size(300, 40).on_click(1, [&](PointerEvent&) {
      // The text depends on menu_open at the moment the row runs, so the row itself reports
      // whether the dismissal had already changed the model.
      model.seen.push_back(model.menu_open ? "row with the menu open"
                                           : "row after the menu closed");
    }));
    if (model.menu_open) {
      Element menu = menu_panel(120);
      menu.id = "bar-model";
      menu.style.absolute = true;
      menu.style.left = px(100);
      menu.style.top = px(100);
      menu.children.push_back(menu_row("model", 0, "Opus", true));
      root.children.push_back(dismiss_on_press_outside(std::move(menu), [&] {
        model.seen.push_back("menu closed");
        model.menu_open = false;
        // The tree is built from the model, so a handler that changes the model has to notify;
        // otherwise the closed menu would stay in the tree already built.
        window->notify();
      }));
    }
    return root;
  });
  window = &w;
  w.resize(300, 200);
  // (20, 20) is inside the 300 × 40 row and left of the menu, which starts at x = 100, so this one
  // press concerns both.
  QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(model.seen, (std::vector<std::string>{"menu closed", "row after the menu closed"}));
  // A press inside the menu leaves it open.
  model.menu_open = true;
  model.seen.clear();
  w.notify();
  // The menu starts at (100, 100) and is 120 wide, so (150, 110) is inside it and well below the
  // row. An empty record means that neither the dismissal nor the row ran.
  QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(150, 110));
  EXPECT_TRUE(model.menu_open);
  EXPECT_TRUE(model.seen.empty());
}

TEST(ViewWindow, ARightPressOutsideTheSettingsMenuLeavesItOpen) {
  Model model;
  ViewWindow* window = nullptr;
  ViewWindow w([&](ViewContext&) {
    Element root = div().with_id("panel").size(300, 200);
    root.on_press.push_back({2, [&](PointerEvent&) {
                               // Button 2 is the right button, as the clicks below show. The
                               // handler toggles instead of setting, so the final state depends on
                               // whether the dismissal ran before it.
                               model.settings_open = !model.settings_open;
                               window->notify();
                             }});
    if (model.settings_open) {
      Element menu = div().with_id("settings").size(100, 60);
      menu.style.absolute = true;
      menu.style.left = px(150);
      // Without occlusion a right press on the menu would also reach the panel beneath, whose
      // toggle would close the menu.
      menu.style.occlude = true;
      root.children.push_back(dismiss_on_press_outside(std::move(menu), [&] {
        model.settings_open = false;
        window->notify();
      }));
    }
    return root;
  });
  window = &w;
  w.resize(300, 200);
  QTest::mouseClick(&w, Qt::RightButton, {}, QPoint(20, 150));
  EXPECT_TRUE(model.settings_open);
  // Right outside: the dismissal closes it, the panel's toggle opens it.
  QTest::mouseClick(&w, Qt::RightButton, {}, QPoint(20, 150));
  // Traced: open is true, the dismissal makes it false, the toggle makes it true again. With the
  // toggle first, or no dismissal on a right press, it would end false.
  EXPECT_TRUE(model.settings_open);
  // Left outside: closed.
  QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(20, 150));
  // The panel listens only for button 2, so after a left press nothing reopens what the dismissal
  // closed.
  EXPECT_FALSE(model.settings_open);
  // A right press on the menu, which occludes the panel, leaves it alone.
  QTest::mouseClick(&w, Qt::RightButton, {}, QPoint(20, 150));
  ASSERT_TRUE(model.settings_open);
  QTest::mouseClick(&w, Qt::RightButton, {}, QPoint(160, 20));
  EXPECT_TRUE(model.settings_open);
}

TEST(ViewWindow, PressesBubbleUntilAHandlerStopsThem) {
  std::vector<std::string> seen;
  bool stop = true;
  ViewWindow w([&](ViewContext&) {
    Element inner = div().with_id("inner").size(50, 50).on_click(1, [&](PointerEvent& e) {
      seen.push_back("inner");
      // stop is captured by reference, so the second half of the test changes this handler's
      // behaviour without a rebuild.
      e.stop = stop;
    });
    return div()
        .with_id("outer")
        .size(200, 200)
        .on_click(1, [&](PointerEvent&) { seen.push_back("outer"); })
        .child(std::move(inner));
  });
  w.resize(200, 200);
  QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(seen, (std::vector<std::string>{"inner"}));
  stop = false;
  seen.clear();
  QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(seen, (std::vector<std::string>{"inner", "outer"}));
  seen.clear();
  // Only the named button, only over the hit box.
  QTest::mouseClick(&w, Qt::RightButton, {}, QPoint(10, 10));
  QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(100, 100));
  // The right press matches neither handler, and (100, 100) is outside the 50 × 50 inner box, so
  // the two clicks leave a single entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer"}));
}

TEST(ViewWindow, HoveredRowsTakeTheirTintInThePixels) {
  std::vector<bool> hovers;
  ViewWindow w([&](ViewContext&) {
    Element root = div().with_id("root").size(240, 200).bg(black(1)).padding(Edges::all(10));
    Element menu = menu_panel(200);
    for (size_t i = 0; i < 3; ++i) menu.children.push_back(menu_row("stance", i, "Row", i == 1));
    // Set before the menu is moved into the root. Only the third row reports, so the pointer's
    // earlier stay on the first row adds nothing to hovers.
    menu.children[2].on_hover = [&](bool h) { hovers.push_back(h); };
    root.children.push_back(std::move(menu));
    return root;
  });
  w.resize(240, 200);
  const Element* row0 = w.find("stance0");
  ASSERT_NE(row0, nullptr);
  // The point is copied out as plain numbers, 30 px in from the row's right edge at mid-height, so
  // both shots sample the same spot and differ only by the hover.
  float x = row0->bounds.right() - 30, y = row0->bounds.y + row0->bounds.h / 2;
  QImage before = shot(w);
  QColor base = pixel(before, x, y);  // the menu's grey, hsla 0 0 0.12
  EXPECT_TRUE(near(base, 31, 31, 31, 3)) << base.name().toStdString();
  testing_view::move_pointer(&w, QPoint(int(x), int(y)));
  QImage after = shot(w);
  QColor tinted = pixel(after, x, y);
  // White at 0.10 over the grey: 31 + 0.1 × (255 − 31).
  EXPECT_TRUE(near(tinted, 53, 53, 53, 3)) << tinted.name().toStdString();
  testing_view::save_for_review(after, "menu-hovered");
  const Element* row2 = w.find("stance2");
  testing_view::move_pointer(&w, QPoint(int(x), int(row2->bounds.y + 5)));
  // y = 2 is in the root's 10 px padding above the menu, so the pointer leaves the third row and
  // its handler gets false.
  testing_view::move_pointer(&w, QPoint(int(x), 2));
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST(ViewWindow, DropsGiveTheirPathsInOrderAndOnlyFilesAttach) {
  nolm::testing::TempDir scratch;
  std::filesystem::create_directory(scratch / "folder");
  std::ofstream(scratch / "b.txt") << "b";
  std::ofstream(scratch / "a.png") << "a";
  std::vector<std::string> dropped;
  ViewWindow w([&](ViewContext&) {
    Element root = div().with_id("panel").size(200, 200);
    root.on_drop = [&](const std::vector<std::string>& paths) { dropped = regular_files(paths); };
    return root;
  });
  w.resize(200, 200);
  w.refresh();
  QMimeData data;
  // The event objects only point at this data, so it must outlive both. The list mixes a folder
  // and a missing path with two files, and puts b before a so that sorted output would fail.
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString((scratch / "folder").string())),
                QUrl::fromLocalFile(QString::fromStdString((scratch / "b.txt").string())),
                QUrl::fromLocalFile(QString::fromStdString((scratch / "a.png").string())),
                QUrl::fromLocalFile(QString::fromStdString((scratch / "missing").string()))});
  // As a drag from the desktop arrives: entered, then dropped.
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
  QCoreApplication::sendEvent(&w, &enter);
  // Qt delivers a real drop only to a widget that accepted the drag's entry. sendEvent skips that
  // rule, so the acceptance is checked here.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
  QCoreApplication::sendEvent(&w, &drop);
  EXPECT_EQ(dropped,
            (std::vector<std::string>{(scratch / "b.txt").string(), (scratch / "a.png").string()}));
}

TEST(ViewWindow, WindowsFollowTheirContentPastOnePixel) {
  float content_w = 301, content_h = 40;
  // Stays 300 × 40 throughout, because resizes are recorded and never applied. Every comparison
  // below is against this size, not the widget's real 800 × 200.
  WindowSize window_size{300, 40};
  std::vector<std::pair<float, float>> resizes;
  bool height_only = false;
  ViewWindow* window = nullptr;
  ViewWindow w([&](ViewContext&) {
    Element root = div().with_id("pill").row();
    root.style.align_items = Align::Start;
    root.children.push_back(div().size(content_w, content_h));
    // The callback's work is deferred until the current event is over. rw and rh are captured by
    // value because they are gone by the time it runs.
    return fit_window_to_content(
        std::move(root), [&] { return window_size; }, height_only,
        [&](float rw, float rh) { window->defer([&, rw, rh] { resizes.emplace_back(rw, rh); }); });
  });
  window = &w;
  w.resize(800, 200);
  w.refresh();  // 1.0 px off
  QCoreApplication::processEvents();
  EXPECT_TRUE(resizes.empty());
  content_w = 301.5f;  // 1.5 px wider
  w.notify();
  w.refresh();
  EXPECT_TRUE(resizes.empty());  // deferred: after the current event
  QCoreApplication::processEvents();
  // The content's 301.5 is asked for as a whole 302, with the height unchanged.
  EXPECT_EQ(resizes, (std::vector<std::pair<float, float>>{{302, 40}}));
  resizes.clear();
  height_only = true;  // the panel: a width change alone resizes nothing
  content_w = 420;
  w.notify();
  w.refresh();
  QCoreApplication::processEvents();
  EXPECT_TRUE(resizes.empty());
  content_h = 42;
  w.notify();
  w.refresh();
  QCoreApplication::processEvents();
  // The height is 2 px off, so a resize is due, but the width given is the window's own 300 and
  // not the content's 420.
  EXPECT_EQ(resizes, (std::vector<std::pair<float, float>>{{300, 42}}));
}

TEST(ViewWindow, TheFrameTimerRunsOnlyWhileAnAnimationRepeats) {
  bool dots = true;
  ViewWindow w([&](ViewContext&) {
    Element root = div().with_id("root").size(100, 40);
    if (dots) root.children.push_back(typing_dots("task-1"));
    return root;
  });
  w.resize(100, 40);
  w.refresh();
  EXPECT_TRUE(w.frame_timer_running());
  const Element* dot = w.find("task-1-dot0");
  ASSERT_NE(dot, nullptr);
  // The opacity changes with the animation's phase, so only a lower bound can be checked, whatever
  // the moment of the build.
  EXPECT_GE(dot->style.opacity, 0.35f);
  dots = false;
  w.notify();
  // The timer follows the built tree: clearing dots stops nothing until this rebuild drops the
  // animated element.
  w.refresh();
  EXPECT_FALSE(w.frame_timer_running());
}

TEST(ViewWindow, KeysGoFromTheFocusedElementUpUntilHandled) {
  // Shared between the test and each leaf the builder makes, so a rebuilt leaf still carries the
  // handle that was given the focus.
  auto focus = std::make_shared<FocusHandle>();
  std::vector<std::string> seen;
  ViewWindow w([&](ViewContext&) {
    Element leaf = div().with_id("leaf").size(10, 10);
    leaf.focus = focus;
    leaf.on_key = [&](KeyEvent& e) {
      seen.push_back("leaf " + e.keys);
      // Only ctrl-a is marked handled, which gives one key that stops at the leaf and one that
      // goes on to the root.
      e.handled = e.keys == "ctrl-a";
    };
    Element root = div().with_id("root").size(50, 50).child(std::move(leaf));
    root.on_key = [&](KeyEvent& e) { seen.push_back("root " + e.keys); };
    return root;
  });
  w.resize(50, 50);
  QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(seen, (std::vector<std::string>{"root ctrl-a"}));  // nothing focused
  seen.clear();
  w.focus(focus);
  QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&w, Qt::Key_Left, Qt::ShiftModifier);
  // ctrl-a ends at the leaf; shift-left is left unhandled there, so the root records it next.
  EXPECT_EQ(seen, (std::vector<std::string>{"leaf ctrl-a", "leaf shift-left", "root shift-left"}));
}

}  // namespace
}  // namespace nolm::devaze
