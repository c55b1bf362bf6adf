// Drawing on the screen while dictating, against the real server with the
// desktop app's host played by the test: with Shift alone held (XTest) the
// ink layer takes the pointer and a drag draws red strokes on the screen;
// 1.5 s after the stroke the region around it is grabbed with the overlay
// hidden, saved, flown into the panel and placed after the speech before
// it; with Shift up clicks reach the window below.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <nlohmann/json.hpp>

#include "main/model.h"
#include "model_host.h"
#include "server/link_qt.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "win/hooks.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {
// A window of one colour that counts the presses it gets.
struct UnderWindow : QWidget {
  std::atomic<int> presses{0};
  explicit UnderWindow(QRect at) {
    setGeometry(at);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlags(Qt::FramelessWindowHint);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x20, 0x60, 0xD0));
  }
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};
}  // namespace
}  // namespace nolm::devaze

#include "win/x11.h"
// Xlib's macros last: Qt's headers refuse to follow them.
#include "overlay_bed.h"
#include "support/x_input.h"

namespace nolm::devaze {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;
using testing_e2e::wait_for;

using testing_view::post_to_model;
using testing_view::qt_host;

using DevazeInkEndToEnd = testing_e2e::OverlayEndToEnd;

TEST_F(DevazeInkEndToEnd, ShiftAloneDrawsAndTheDrawingBecomesAPieceAfterTheSpeech) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  use_own_folders();
  ASSERT_NO_FATAL_FAILURE(open_display());
  ASSERT_NO_FATAL_FAILURE(connect_host());
  host_->script = [](const njson& call) -> std::optional<njson> {
    const std::string cmd = call["cmd"];
    if (cmd == "start_transcription" || cmd == "cancel_transcription" || cmd == "selected_session")
      return njson{{"ok", nullptr}};
    if (cmd == "transcription_level") return njson{{"ok", 0.4}};
    if (cmd == "cut_transcription") return njson{{"ok", {{"kind", "text"}, {"value", "see here"}}}};
    return std::nullopt;
  };

  // The window below, where the drawing goes.
  UnderWindow below(QRect(300, 500, 600, 300));
  below.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

  auto alive = std::make_shared<Devaze*>(nullptr);
  auto post_to = post_to_model(alive);
  std::atomic<int> shifts{0};
  auto link = std::make_unique<LinkThread>(
      [post_to](AppEvent e) { post_to(msg::App{std::move(e)}); }, Timings{});
  auto model = std::make_unique<Devaze>(link->handle(), std::make_shared<EventChannel>(), qt_host(),
                                        Timings{});
  *alive = model.get();
  auto windows = std::make_unique<DevazeWindows>(*model);
  auto taps = std::make_unique<TapThread>(TapSinks{{},
                                                   {},
                                                   [post_to, &shifts](bool held) {
                                                     post_to(msg::ShiftAlone{held});
                                                     ++shifts;
                                                   }},
                                          model->prompt_keys, [] { return Key::Control; });
  ASSERT_TRUE(wait_for([&] {
    return std::holds_alternative<link_state::Connected>(model->link_state) && taps->listening();
  }));

  // The panel shown, then recording: the live layer opens, passing clicks.
  model->open_panel();
  ASSERT_TRUE(windows->panel() && QTest::qWaitForWindowExposed(windows->panel()));
  model->start_dictation();
  ASSERT_TRUE(wait_for([&] { return model->dictation.phase == Dictation::Recording; }));
  ASSERT_TRUE(wait_for([&] { return windows->ink() && windows->ink()->isVisible(); }));
  EXPECT_TRUE(model->draw_hint);
  EXPECT_EQ(read_pref_count("drawHints"), 1u);
  auto hint_shown = [&] {
    windows->panel()->refresh();
    const view::Element* hint = windows->panel()->find("draw-hint");
    return hint && hint->text == "Hold Shift to draw";
  };
  EXPECT_TRUE(wait_for(hint_shown));
  input_->click(600, 700);
  ASSERT_TRUE(wait_for([&] { return below.presses == 1; }));
  EXPECT_TRUE(model->ink_session->strokes.empty());

  // Shift alone held: the layer takes the pointer; a drag draws in red.
  const int before = shifts;
  XTestFakeKeyEvent(x11_->d, XKeysymToKeycode(x11_->d, XK_Shift_L), True, CurrentTime);
  XSync(x11_->d, False);
  ASSERT_TRUE(wait_for(
      [&] { return shifts > before && model->ink_session && model->ink_session->drawing; }));
  ASSERT_TRUE(wait_for([&] {
    QCoreApplication::processEvents();
    return windows->ink()->windowHandle() &&
           !windows->ink()->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput);
  }));
  input_->move(500, 650);
  XTestFakeButtonEvent(x11_->d, 1, True, CurrentTime);
  XSync(x11_->d, False);
  ASSERT_TRUE(wait_for([&] { return !model->ink_session->strokes.empty(); }));
  for (int x = 520; x <= 700; x += 20) input_->move(x, 650);
  XTestFakeButtonEvent(x11_->d, 1, False, CurrentTime);
  XSync(x11_->d, False);
  ASSERT_TRUE(
      wait_for([&] { return model->ink_session && !model->ink_session->stroke_in_progress; }));
  EXPECT_EQ(below.presses, 1);
  EXPECT_EQ(model->ink_session->strokes[0].id, 4294967297u);
  EXPECT_FALSE(model->draw_hint);
  EXPECT_FALSE(hint_shown());
  EXPECT_TRUE(wait_for(
      [&] { return x11_->count_colour(QRect(500, 640, 200, 20), 0xFF, 0x3B, 0x30) > 200; }));
  XTestFakeKeyEvent(x11_->d, XKeysymToKeycode(x11_->d, XK_Shift_L), False, CurrentTime);
  XSync(x11_->d, False);
  ASSERT_TRUE(wait_for([&] { return model->ink_session && !model->ink_session->drawing; }));

  // 1.5 s after the stroke: the region grabbed, saved, flown in and placed
  // after the words said before it.
  ASSERT_TRUE(wait_for([&] {
    return model->draft.pieces.size() == 2 && !model->draft.pieces[1].excluded &&
           model->draft.pieces[1].path.has_value();
  })) << model->draft.pieces.size()
      << " " << model->status_message.value_or("");
  EXPECT_EQ(model->draft.pieces[0].input->text(), "see here");
  EXPECT_EQ(host_->asked("cut_transcription"), 1);
  QImage png(QString::fromStdString(*model->draft.pieces[1].path));
  // The stroke's box (496..704, 646..654) and 160 around it.
  ASSERT_EQ(png.size(), QSize(528, 328)) << png.width() << "x" << png.height();
  int red = 0, blue = 0;
  for (int y = 0; y < png.height(); ++y)
    for (int x = 0; x < png.width(); ++x) {
      const QColor c = png.pixelColor(x, y);
      if (c.red() > 240 && c.green() < 80 && c.blue() < 70) ++red;
      if (c.red() < 50 && c.green() > 80 && c.green() < 110 && c.blue() > 190) ++blue;
    }
  EXPECT_GT(red, 400);
  EXPECT_GT(blue, 10000);  // the window below, not the overlay's layer
  EXPECT_TRUE(model->ink_session->strokes.empty());
  // The strokes left the screen; clicks pass again.
  EXPECT_TRUE(wait_for(
      [&] { return x11_->count_colour(QRect(500, 640, 200, 20), 0xFF, 0x3B, 0x30) == 0; }));
  input_->click(600, 700);
  ASSERT_TRUE(wait_for([&] { return below.presses == 2; }));

  // Stopping ends the session and closes the layer.
  model->cancel_dictation();
  EXPECT_TRUE(wait_for([&] { return !windows->ink(); }));
  taps.reset();
  model->hide_panel();
  *alive = nullptr;
  link.reset();
  QCoreApplication::processEvents();
  windows.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace nolm::devaze
