// A screen capture from the overlay against the real server with the
// project's fake Claude Code: Super+Shift+2 (XTest) over a window of four
// coloured quadrants with the pill up and another window holding the
// keyboard; the region, the ink and its undo, the flight into the pill, the
// saved PNG, "Image 1" in the composer and "[Image 1]" in the agent's
// prompt; Escape, the shortcut while the capture is up and the camera
// button. Also the capture window's look, grabbed and saved for review,
// and a region on a scaled display.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <nlohmann/json.hpp>

#include "capture/capture_qt.h"
#include "capture/save.h"
#include "main/model.h"
#include "model_host.h"
#include "server/link_qt.h"
#include "shot.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "win/hooks.h"
#include "win/windows_qt.h"

namespace nolm::devaze {
namespace {
// Before Xlib's macros, which take the name KeyPress.
void send_key(QWidget* window, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(window, &press);
}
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
using nolm::testing::ScopedEnv;
using nolm::testing::TempDir;
using testing_e2e::make_repo;
using testing_e2e::UserWindow;
using testing_e2e::wait_for;

// The four quadrants' colours: none near the ink's red or the overlay's
// black and white.
const QColor kTopLeft(0x20, 0xA0, 0x40), kTopRight(0x20, 0x60, 0xD0), kBottomLeft(0xE0, 0xC0, 0x20),
    kBottomRight(0xA0, 0x20, 0xC0);

struct Quadrants : QWidget {
  Quadrants(QRect at) {
    setGeometry(at);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowFlags(Qt::FramelessWindowHint);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const int w = width() / 2, h = height() / 2;
    p.fillRect(0, 0, w, h, kTopLeft);
    p.fillRect(w, 0, width() - w, h, kTopRight);
    p.fillRect(0, h, w, height() - h, kBottomLeft);
    p.fillRect(w, h, width() - w, height() - h, kBottomRight);
  }
};

using testing_view::call_and_wait;
using testing_view::post_to_model;
using testing_view::qt_host;

bool near_colour(const QColor& c, const QColor& want, int tolerance = 8) {
  return std::abs(c.red() - want.red()) <= tolerance &&
         std::abs(c.green() - want.green()) <= tolerance &&
         std::abs(c.blue() - want.blue()) <= tolerance;
}

QColor dimmed(const QColor& c, float by) {
  return QColor(int(std::lround(c.red() * (1 - by))), int(std::lround(c.green() * (1 - by))),
                int(std::lround(c.blue() * (1 - by))));
}

QColor pixel_of(const CaptureImage& image, int x, int y) {
  const uint8_t* p = image.pixels.data() + (size_t(y) * image.width + size_t(x)) * 4;
  return QColor(p[0], p[1], p[2]);
}

QColor screen_at(nolm::testing::XInput& input, int x, int y) {
  auto p = input.at(x, y);
  return QColor(p.r, p.g, p.b);
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

// What sits over the screenshot: the size label or the toolbar, the
// capture root's child after the canvas.
const view::Element* bar_of(view::ViewWindow* cap) {
  const view::Element* root = cap->find("capture");
  return root && root->children.size() > 1 ? &root->children[1] : nullptr;
}

std::string texts_of(const view::Element* e) {
  if (!e) return {};
  std::string out = e->text;
  for (const auto& c : e->children) out += texts_of(&c);
  return out;
}

QPoint centre_of(const view::Element* e) {
  return QPoint(int(e->bounds.x + e->bounds.w / 2), int(e->bounds.y + e->bounds.h / 2));
}

// The overlay's model and windows as the program builds them, with the
// hook thread's capture key posted to it; a link only when asked.
struct Overlay {
  std::unique_ptr<LinkThread> link;
  std::unique_ptr<Devaze> model;
  std::unique_ptr<DevazeWindows> windows;
  std::unique_ptr<TapThread> taps;
  std::shared_ptr<Devaze*> alive = std::make_shared<Devaze*>(nullptr);
  std::atomic<int> capture_keys{0};
  std::vector<PixelRect> placements;

  Overlay(bool with_link, Timings timings) {
    auto post_to = post_to_model(alive);
    if (with_link)
      link = std::make_unique<LinkThread>(
          [post_to](AppEvent e) { post_to(msg::App{std::move(e)}); }, timings);
    model = std::make_unique<Devaze>(link ? link->handle() : nullptr,
                                     std::make_shared<EventChannel>(), qt_host(), timings);
    *alive = model.get();
    windows = std::make_unique<DevazeWindows>(*model);
    auto place = model->shell.place_flight;
    model->shell.place_flight = [this, place](uint64_t id, PixelRect r) {
      placements.push_back(r);
      place(id, r);
    };
    taps = std::make_unique<TapThread>(TapSinks{{},
                                                [this, post_to] {
                                                  post_to(msg::CaptureKey{});
                                                  ++capture_keys;
                                                },
                                                {}},
                                       model->prompt_keys);
  }
  ~Overlay() {
    taps.reset();
    if (model->panel.open) model->hide_panel();
    *alive = nullptr;
    link.reset();
    QCoreApplication::processEvents();
    windows.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  view::ViewWindow* capture() { return windows->capture(); }
  AppAnswer call(const std::string& name, json::Value args) {
    return call_and_wait(*link, name, std::move(args));
  }
  // Super+Shift+2 as the keyboard sends it; true once the hook saw it and
  // the model was handed it.
  bool shortcut(Display* d) {
    const int before = capture_keys;
    auto fake = [&](KeySym s, bool down) {
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down, CurrentTime);
    };
    fake(XK_Super_L, true);
    fake(XK_Shift_L, true);
    fake(XK_2, true);
    fake(XK_2, false);
    fake(XK_Shift_L, false);
    fake(XK_Super_L, false);
    XSync(d, False);
    if (!wait_for([&] { return capture_keys > before; })) return false;
    QCoreApplication::processEvents();
    return true;
  }
  bool capture_up() {
    return model->capture_view && capture() && capture()->isVisible() &&
           x11_foreground() == capture()->winId();
  }
};

using testing_view::value_of;

using DevazeCaptureEndToEnd = testing_e2e::OverlayEndToEnd;

TEST_F(DevazeCaptureEndToEnd, TheShortcutCapturesARegionWithInkIntoTheComposer) {
  make_repo(scratch_ / "alpha");
  const std::string alpha = fs::canonical(scratch_ / "alpha").string();
  ASSERT_NO_FATAL_FAILURE(start_server({{"PATH", fake_agents_path()}}));
  use_own_folders();
  ASSERT_NO_FATAL_FAILURE(open_display());

  // A flight of 2 s, so that its window can be read back on a loaded
  // machine; the path only depends on the fraction of it gone by.
  Timings timings;
  timings.flight_length = std::chrono::milliseconds(2000);
  auto overlay = std::make_unique<Overlay>(true, timings);
  Devaze& model = *overlay->model;
  EXPECT_EQ(model.capture_files.folder, data_ / "nolm-devaze");
  ASSERT_TRUE(wait_for([&] {
    return std::holds_alternative<link_state::Connected>(model.link_state) &&
           overlay->taps->listening();
  })) << server_->stderr_text();
  ASSERT_TRUE(overlay->call("add_project", object({{"path", json::Value::string(alpha)}})).ok);

  // A task to wait on: started from the composer.
  model.open_panel();
  ASSERT_TRUE(overlay->windows->panel());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay->windows->panel()));
  model.select_session(std::nullopt);
  ASSERT_TRUE(wait_for([&] {
    return !model.composer.agents.empty() && model.composer.model_lists.count("claude_code") > 0;
  }));
  // In the project's own folder: a later message goes to the same place.
  model.toggle_worktree();
  QTest::keyClicks(overlay->windows->panel(), "look at this");
  send_key(overlay->windows->panel(), Qt::Key_Return, "\r");
  std::string session;
  ASSERT_TRUE(wait_for([&] {
    auto* existing = std::get_if<target::Existing>(&model.target);
    if (!existing || model.panel.open) return false;
    session = existing->session_id;
    return true;
  })) << model.status_message.value_or("")
      << server_->stderr_text();

  // The pattern under the pill's place, another window with the keyboard,
  // then the pill for the waiting task.
  Quadrants pattern(QRect(500, 0, 600, 400));
  pattern.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pattern));
  UserWindow user;
  user.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
  user.activateWindow();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));
  model.handle(msg::WaitingUpdate{WaitingUpdate{session, std::string("waiting on you"), {}}});
  ASSERT_TRUE(wait_for([&] { return model.pill.open && overlay->windows->pill(); }));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay->windows->pill()));
  const QRect pill = overlay->windows->pill()->geometry();
  const QPoint under_pill(pill.center().x() - 40, pill.center().y());
  ASSERT_LT(under_pill.x(), 800);  // the top-left quadrant
  ASSERT_TRUE(wait_for(
      [&] { return !near_colour(screen_at(*input_, under_pill.x(), under_pill.y()), kTopLeft); }));
  EXPECT_EQ(x11_foreground(), user.winId());

  // Super+Shift+2: the pill left the picture; the capture window covers the
  // screen with the keyboard and dims it at 12 %.
  ASSERT_TRUE(overlay->shortcut(x11_->d));
  ASSERT_TRUE(wait_for([&] { return overlay->capture_up(); })) << model.status_message.value_or("");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay->capture()));
  const CaptureState& state = *model.capture_view;
  ASSERT_TRUE(state.image);
  EXPECT_EQ(state.image->width, 1600u);
  EXPECT_EQ(state.image->height, 1000u);
  EXPECT_TRUE(near_colour(pixel_of(*state.image, under_pill.x(), under_pill.y()), kTopLeft))
      << pixel_of(*state.image, under_pill.x(), under_pill.y()).name().toStdString();
  EXPECT_TRUE(near_colour(pixel_of(*state.image, 1000, 300), kBottomRight));
  EXPECT_EQ(x11_->geometry(overlay->capture()->winId()), QRect(0, 0, 1600, 1000));
  EXPECT_TRUE(wait_for([&] {
    return near_colour(screen_at(*input_, 600, 300), dimmed(kBottomLeft, 0.12f), 4);
  })) << screen_at(*input_, 600, 300).name().toStdString();
  view::ViewWindow* cap = overlay->capture();
  cap->refresh();
  ASSERT_NE(cap->find("full"), nullptr);
  EXPECT_EQ(texts_of(cap->find("full")), "\u25AD  Full screen");
  ASSERT_NE(cap->find("cancel"), nullptr);
  const view::Element* tools = bar_of(cap);
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->bounds.x, 690);
  EXPECT_EQ(tools->bounds.y, 936);
  ASSERT_EQ(model.draft.pieces.size(), 1u);
  EXPECT_TRUE(model.draft.pieces[0].excluded);  // the placeholder

  // The shortcut again while the capture is up does nothing.
  ASSERT_TRUE(overlay->shortcut(x11_->d));
  EXPECT_EQ(model.draft.pieces.size(), 1u);
  EXPECT_TRUE(overlay->capture_up());

  // A region dragged from (560, 60) to (1200, 540): its size label, then
  // the toolbar under it.
  input_->move(560, 60);
  XTestFakeButtonEvent(x11_->d, 1, True, CurrentTime);
  XSync(x11_->d, False);
  input_->move(900, 300);
  input_->move(1200, 540);
  ASSERT_TRUE(wait_for([&] {
    cap->refresh();
    return texts_of(bar_of(cap)) == "640 \u00D7 480";
  })) << texts_of(bar_of(cap));
  XTestFakeButtonEvent(x11_->d, 1, False, CurrentTime);
  XSync(x11_->d, False);
  ASSERT_TRUE(wait_for([&] { return model.capture_view && model.capture_view->selection; }));
  EXPECT_EQ(*model.capture_view->selection, (CaptureRect{560, 60, 640, 480}));
  cap->refresh();
  tools = bar_of(cap);
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->bounds.x, 770);
  EXPECT_EQ(tools->bounds.y, 550);
  EXPECT_EQ(texts_of(tools), "\u21B6CancelDone");

  // A stroke inside; Control+Z takes it away, and so does "↶".
  auto stroke = [&](QPoint from, QPoint to) {
    const size_t before = model.capture_view->strokes.size();
    input_->move(from.x(), from.y());
    XTestFakeButtonEvent(x11_->d, 1, True, CurrentTime);
    XSync(x11_->d, False);
    input_->move((from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
    input_->move(to.x(), to.y());
    XTestFakeButtonEvent(x11_->d, 1, False, CurrentTime);
    XSync(x11_->d, False);
    return wait_for([&] {
      return model.capture_view && model.capture_view->strokes.size() == before + 1 &&
             !model.capture_view->drawing && model.capture_view->strokes.back().points.size() >= 2;
    });
  };
  ASSERT_TRUE(stroke({600, 100}, {800, 100}));
  input_->key(XK_z, XK_Control_L);
  ASSERT_TRUE(wait_for([&] { return model.capture_view->strokes.empty(); }));
  ASSERT_TRUE(stroke({600, 100}, {800, 100}));
  cap->refresh();
  const QPoint undo = centre_of(cap->find("undo"));
  input_->click(undo.x(), undo.y());
  ASSERT_TRUE(wait_for([&] { return model.capture_view->strokes.empty(); }));
  ASSERT_TRUE(stroke({600, 100}, {800, 100}));

  // Enter: the flight leaves from the region and lands on the pill's
  // target as a thumbnail, read back while it flies.
  input_->key(XK_Return);
  ASSERT_TRUE(wait_for([&] { return !overlay->windows->flights().empty(); }));
  EXPECT_FALSE(overlay->capture());
  std::optional<QRect> in_flight;
  ASSERT_TRUE(wait_for([&] {
    if (overlay->windows->flights().empty()) return true;
    const QRect g = x11_->geometry(overlay->windows->flights().begin()->second->winId());
    if (g.width() < 640 && g.width() > 96) in_flight = g;
    return false;
  }));
  EXPECT_TRUE(in_flight.has_value());
  ASSERT_FALSE(overlay->placements.empty());
  // The first frame is the region itself, give or take the time it took.
  const PixelRect first = overlay->placements.front();
  EXPECT_NEAR(first.x, 560, 8);
  EXPECT_NEAR(first.y, 60, 8);
  EXPECT_NEAR(first.w, 640, 8);
  EXPECT_NEAR(first.h, 480, 8);
  const PixelRect last = overlay->placements.back();
  EXPECT_LE(last.w, 96);
  EXPECT_LE(last.h, 72);
  EXPECT_EQ(last.x + last.w / 2, 800);  // the pill's target: the top centre, 20 down
  EXPECT_EQ(last.y + last.h / 2, 20);

  // The PNG: the region's size, the pattern's pixels and the ink.
  std::vector<fs::path> saved = files_in(data_ / "nolm-devaze");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), ".png");
  QImage png(QString::fromStdString(saved[0].string()));
  ASSERT_EQ(png.size(), QSize(640, 480));
  EXPECT_TRUE(near_colour(png.pixelColor(10, 10), kTopLeft));
  EXPECT_TRUE(near_colour(png.pixelColor(400, 300), kBottomRight));
  EXPECT_TRUE(near_colour(png.pixelColor(200, 300), kBottomLeft));
  for (int x : {45, 100, 200, 235})
    EXPECT_TRUE(near_colour(png.pixelColor(x, 40), QColor(0xFF, 0x3B, 0x30), 0))
        << x << " " << png.pixelColor(x, 40).name().toStdString();
  EXPECT_TRUE(near_colour(png.pixelColor(100, 45), kTopLeft));

  // The composer holds "Image 1"; the other window has the keyboard again.
  ASSERT_TRUE(
      wait_for([&] { return model.draft.pieces.size() == 1 && !model.draft.pieces[0].excluded; }));
  EXPECT_EQ(attachment_label(model.draft.pieces, model.draft.pieces[0].id), "Image 1");
  EXPECT_EQ(model.draft.pieces[0].path, saved[0].string());
  EXPECT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));
  EXPECT_TRUE(model.pill.open);

  // Escape, then "Cancel": no file, no piece.
  for (bool by_button : {false, true}) {
    ASSERT_TRUE(overlay->shortcut(x11_->d));
    ASSERT_TRUE(wait_for([&] { return overlay->capture_up(); }));
    ASSERT_EQ(model.draft.pieces.size(), 2u);
    if (by_button) {
      cap = overlay->capture();
      cap->refresh();
      const QPoint cancel = centre_of(cap->find("cancel"));
      input_->click(cancel.x(), cancel.y());
    } else {
      input_->key(XK_Escape);
    }
    ASSERT_TRUE(wait_for([&] { return !model.capture && model.draft.pieces.size() == 1; }));
    EXPECT_EQ(files_in(data_ / "nolm-devaze").size(), 1u);
    EXPECT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));
  }

  // The camera button: its hover shows the shortcut and brightens the
  // icon; its click captures, and the panel closed for it comes back.
  model.open_panel();
  view::ViewWindow* panel = overlay->windows->panel();
  ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
  input_->move(10, 900);
  // The window grown to its content first, so the button is where it shows.
  auto fits = [&] {
    const view::Element& root = panel->tree();
    return !root.children.empty() && root.children[0].bounds.bottom() <= panel->height() + 0.5f;
  };
  ASSERT_TRUE(
      wait_for([&] { return fits() && panel->find("camera") && !model.hover.capture_hint; }));
  auto camera_light = [&] {
    const view::Element* camera = panel->find("camera");
    QImage image = testing_view::shot(*panel);
    int most = 0;
    const qreal r = image.devicePixelRatio();
    for (int y = int(camera->bounds.y * r); y < int(camera->bounds.bottom() * r); ++y)
      for (int x = int(camera->bounds.x * r); x < int(camera->bounds.right() * r); ++x)
        most = std::max(most, image.pixelColor(x, y).red());
    return most;
  };
  const int dim_light = camera_light();
  EXPECT_EQ(panel->find("capture-shortcut"), nullptr);
  const QPoint camera = panel->mapToGlobal(centre_of(panel->find("camera")));
  input_->move(camera.x(), camera.y());
  ASSERT_TRUE(wait_for(
      [&] { return fits() && model.hover.capture_hint && panel->find("capture-shortcut"); }));
  EXPECT_EQ(texts_of(panel->find("capture-shortcut")), "Super Shift 2");
  EXPECT_GT(camera_light(), dim_light + 20);
  testing_view::save_for_review(testing_view::shot(*panel), "capture-camera-hovered");
  const QPoint camera_now = panel->mapToGlobal(centre_of(panel->find("camera")));
  input_->click(camera_now.x(), camera_now.y());
  ASSERT_TRUE(wait_for([&] { return overlay->capture_up(); }));
  EXPECT_FALSE(model.panel.open);
  input_->key(XK_Escape);
  ASSERT_TRUE(wait_for([&] { return !model.capture && model.panel.open; }));
  EXPECT_EQ(model.draft.pieces.size(), 1u);

  // Sent: the agent's prompt holds the image's label.
  panel = overlay->windows->panel();
  ASSERT_TRUE(panel && QTest::qWaitForWindowExposed(panel));
  QTest::keyClicks(panel, "what is this");
  send_key(panel, Qt::Key_Return, "\r");
  auto events_of = [&] {
    auto s =
        overlay->call("get_session_by_id", object({{"sessionId", json::Value::string(session)},
                                                   {"turns", json::Value::unsigned_number(0)}}));
    return s.ok ? value_of(s).value("events", njson::array()).dump() : std::string();
  };
  ASSERT_TRUE(wait_for([&] {
    return events_of().find("[Image 1] what is this") != std::string::npos;
  })) << events_of()
      << " status_message: " << model.status_message.value_or("")
      << " typed: " << model.draft.composer_input->text() << " sending: " << model.sending.busy
      << " pieces: " << model.draft.pieces.size();
}

// The capture window on its own (no Nolm): before, during and after a
// region drag, with a stroke selected and hovered; grabbed, checked by
// region and colour, and saved for review.
TEST(DevazeCaptureWindow, DimsDragsAndHalosAsShown) {
  TempDir scratch;
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  ScopedEnv home("NOLM_HOME", (scratch / "data").c_str());
  Quadrants pattern(QRect(0, 0, 800, 600));
  pattern.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pattern));
  Overlay overlay(false, Timings{});
  Devaze& model = *overlay.model;
  model.start_capture();
  ASSERT_TRUE(wait_for([&] { return model.capture_view && overlay.capture(); }));
  view::ViewWindow* cap = overlay.capture();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(cap));
  const float k = float(cap->devicePixelRatioF());
  auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, cap->mapToGlobal(at),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(cap, &e);
  };
  // Logical points, as the view sees them.
  auto colour_at = [&](const QImage& image, float x, float y) {
    return testing_view::pixel(image, x, y);
  };

  QImage before = testing_view::shot(*cap);
  testing_view::save_for_review(before, "capture-before");
  EXPECT_TRUE(near_colour(colour_at(before, 100, 100), dimmed(kTopLeft, 0.12f), 4));
  EXPECT_TRUE(near_colour(colour_at(before, 500, 400), dimmed(kBottomRight, 0.12f), 4));

  mouse(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {300, 200}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {500, 400}, Qt::LeftButton);
  QImage during = testing_view::shot(*cap);
  testing_view::save_for_review(during, "capture-during");
  // Inside the drag: undimmed; outside: dimmed at 35 %; the white label
  // below its bottom-right corner.
  EXPECT_TRUE(near_colour(colour_at(during, 200, 150), kTopLeft, 4));
  EXPECT_TRUE(near_colour(colour_at(during, 50, 50), dimmed(kTopLeft, 0.35f), 4));
  EXPECT_TRUE(near_colour(colour_at(during, 600, 500), dimmed(kBottomRight, 0.35f), 4));
  cap->refresh();
  const view::Element* tag = bar_of(cap);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(texts_of(tag),
            std::to_string(int(400 * k)) + " \u00D7 " + std::to_string(int(300 * k)));
  EXPECT_TRUE(near_colour(colour_at(during, tag->bounds.x + 3, tag->bounds.y + 3), Qt::white, 4));

  mouse(QEvent::MouseButtonRelease, {500, 400}, Qt::NoButton);
  QImage after = testing_view::shot(*cap);
  testing_view::save_for_review(after, "capture-after");
  cap->refresh();
  const view::Element* tools = bar_of(cap);
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->bounds.y, 410);
  EXPECT_TRUE(
      near_colour(colour_at(after, tools->bounds.x + 4, tools->bounds.y + 14), Qt::black, 4));

  // A stroke, clicked: the white halo around the red line; then hovered.
  mouse(QEvent::MouseButtonPress, {150, 250}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {250, 250}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {350, 250}, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {350, 250}, Qt::NoButton);
  ASSERT_EQ(model.capture_view->strokes.size(), 1u);
  mouse(QEvent::MouseMove, {250, 350}, Qt::NoButton);  // off the stroke
  mouse(QEvent::MouseButtonPress, {250, 252}, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {250, 252}, Qt::NoButton);
  EXPECT_EQ(model.capture_view->selected, 0u);
  EXPECT_EQ(model.capture_view->hovered, 0u);  // both halos while the pointer rests on it
  mouse(QEvent::MouseMove, {250, 350}, Qt::NoButton);
  EXPECT_FALSE(model.capture_view->hovered);
  QImage selected = testing_view::shot(*cap);
  testing_view::save_for_review(selected, "capture-stroke-selected");
  EXPECT_TRUE(near_colour(colour_at(selected, 250, 250), QColor(0xFF, 0x3B, 0x30), 6));
  // 4 px from the centre line: outside the ink, inside the 10 px halo.
  EXPECT_TRUE(near_colour(
      colour_at(selected, 250, 254),
      QColor(int(0.9 * 255 + 0.1 * kTopLeft.red()), int(0.9 * 255 + 0.1 * kTopLeft.green()),
             int(0.9 * 255 + 0.1 * kTopLeft.blue())),
      8))
      << colour_at(selected, 250, 254).name().toStdString();
  EXPECT_TRUE(near_colour(colour_at(selected, 250, 260), kTopLeft, 4));
  // Hovered without the selection: a fainter halo.
  model.capture_update([](CaptureState& s) { s.selected.reset(); });
  mouse(QEvent::MouseMove, {252, 251}, Qt::NoButton);
  EXPECT_EQ(model.capture_view->hovered, 0u);
  QImage hovered = testing_view::shot(*cap);
  testing_view::save_for_review(hovered, "capture-stroke-hovered");
  EXPECT_TRUE(near_colour(
      colour_at(hovered, 250, 254),
      QColor(int(0.5 * 255 + 0.5 * kTopLeft.red()), int(0.5 * 255 + 0.5 * kTopLeft.green()),
             int(0.5 * 255 + 0.5 * kTopLeft.blue())),
      8))
      << colour_at(hovered, 250, 254).name().toStdString();

  // "↶" undoes within its own press, not after the event.
  cap->refresh();
  ASSERT_NE(cap->find("undo"), nullptr);
  const QPoint undo_at = centre_of(cap->find("undo"));
  mouse(QEvent::MouseButtonPress, undo_at, Qt::LeftButton);
  EXPECT_TRUE(model.capture_view->strokes.empty());
  mouse(QEvent::MouseButtonRelease, undo_at, Qt::NoButton);

  send_key(cap, Qt::Key_Escape);
  ASSERT_TRUE(wait_for([&] { return !model.capture && !overlay.capture(); }));
  EXPECT_TRUE(model.draft.pieces.empty());
  EXPECT_TRUE(files_in(scratch / "data" / "nolm-devaze").empty());
}

// Run again under QT_SCALE_FACTOR: a region dragged over 100 points is
// 100 × the scale pixels wide in the file, and its label says so.
// A grab is the rectangle asked for, whole and opaque, also where it
// reaches past the screen's edge; an empty rectangle gives no image.
TEST(ScreenGrab, ARectangleIsGrabbedWholeAndAnEmptyOneGivesNoImage) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QSize size = screen->size() * screen->devicePixelRatio();
  const int W = size.width(), H = size.height();
  struct Case {
    int x, y, width, height;
  };
  for (const Case c : {Case{0, 0, W, H}, Case{0, 0, W + 16, H}, Case{W - 4, H - 4, 8, 8}}) {
    auto grabbed = grab_screen(c.x, c.y, c.width, c.height);
    ASSERT_TRUE(grabbed) << c.x << "," << c.y << " " << c.width << "x" << c.height;
    EXPECT_EQ(grabbed->width, uint32_t(c.width));
    EXPECT_EQ(grabbed->height, uint32_t(c.height));
    ASSERT_EQ(grabbed->pixels.size(), size_t(c.width) * c.height * 4);
    bool opaque = true;
    for (size_t i = 3; i < grabbed->pixels.size(); i += 4)
      opaque = opaque && grabbed->pixels[i] == 255;
    EXPECT_TRUE(opaque);
  }
  for (const Case c : {Case{0, 0, 0, 8}, Case{0, 0, 8, -1}})
    EXPECT_FALSE(grab_screen(c.x, c.y, c.width, c.height)) << c.width << "x" << c.height;
}

TEST(ScaledCapture, ARegionIsSavedInDevicePixels) {
  TempDir scratch;
  ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").c_str());
  ScopedEnv home("NOLM_HOME", (scratch / "data").c_str());
  Quadrants pattern(QRect(0, 0, 400, 300));
  pattern.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pattern));
  Overlay overlay(false, Timings{});
  Devaze& model = *overlay.model;
  model.start_capture();
  ASSERT_TRUE(wait_for([&] { return model.capture_view && overlay.capture(); }));
  view::ViewWindow* cap = overlay.capture();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(cap));
  const float k = float(cap->devicePixelRatioF());
  EXPECT_EQ(model.capture_view->scale, k);
  const int expected = int(std::lround(100 * k));
  auto mouse = [&](QEvent::Type type, QPointF at) {
    QMouseEvent e(
        type, at, cap->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(cap, &e);
  };
  mouse(QEvent::MouseButtonPress, {20, 20});
  mouse(QEvent::MouseMove, {120, 80});
  cap->refresh();
  EXPECT_EQ(texts_of(bar_of(cap)),
            std::to_string(expected) + " \u00D7 " + std::to_string(int(std::lround(60 * k))));
  mouse(QEvent::MouseButtonRelease, {120, 80});
  send_key(cap, Qt::Key_Return, "\r");
  ASSERT_TRUE(
      wait_for([&] { return !model.draft.pieces.empty() && !model.draft.pieces[0].excluded; }));
  ASSERT_TRUE(model.draft.pieces[0].path);
  QImage png(QString::fromStdString(*model.draft.pieces[0].path));
  EXPECT_EQ(png.width(), expected);
  EXPECT_TRUE(near_colour(png.pixelColor(5, 5), kTopLeft));
}

}  // namespace
}  // namespace nolm::devaze
