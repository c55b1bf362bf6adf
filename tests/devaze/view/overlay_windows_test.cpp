// The pill and the panel as real windows on the test's X display, the model
// behind them on this thread: where they open (the work area set on the
// root), what the screen shows, who holds the keyboard, and the hook
// thread's taps and grabs played through XTest.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include "main/model.h"
#include "model_host.h"
#include "panel/panel_qt.h"
#include "shot.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "win/hooks.h"
#include "win/windows_qt.h"
#include "win/x11.h"
// Xlib's macros last: Qt's headers refuse to follow them.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "support/x_input.h"

namespace nolm::devaze {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, int ms = 30000) {
  return QTest::qWaitFor(done, ms);
}

// An X connection of the test's own: the root's work area and screenshots.
struct Root {
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ~Root() {
    if (d) XCloseDisplay(d);
  }
  void set_work_area(long x, long y, long w, long h) {
    long area[4] = {x, y, w, h};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    XSync(d, False);
  }
  void clear_work_area() {
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False));
    XSync(d, False);
  }
  QImage grab(QRect r) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.x(), r.y(), unsigned(r.width()),
                              unsigned(r.height()), AllPlanes, ZPixmap);
    QImage out(r.width(), r.height(), QImage::Format_RGB32);
    if (!image) return out;
    for (int y = 0; y < r.height(); ++y)
      for (int x = 0; x < r.width(); ++x) out.setPixel(x, y, 0xFF000000u | XGetPixel(image, x, y));
    XDestroyImage(image);
    return out;
  }
  std::string wm_class(WId window) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d, Window(window), &hint)) {
      out = std::string(hint.res_name) + "/" + hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  }
};

// Counts the pixels of a region near a colour.
int count_near(const QImage& image, int r, int g, int b, int tolerance = 10) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (testing_view::near(image.pixelColor(x, y), r, g, b, tolerance)) ++n;
  return n;
}

// The window the user works in: it records the keys that reach it.
struct UserWindow : QWidget {
  std::vector<int> keys;
  UserWindow() {
    setWindowTitle("user");
    setGeometry(300, 300, 200, 150);
    setFocusPolicy(Qt::StrongFocus);
  }
  void keyPressEvent(QKeyEvent* e) override { keys.push_back(e->key()); }
  bool has(int key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

using testing_view::qt_host;

class OverlayWindows : public ::testing::Test {
 protected:
  OverlayWindows() : config_("XDG_CONFIG_HOME", (scratch_ / "config").c_str()) {
    root_.set_work_area(0, 0, 1600, 960);
    model_.handle(msg::App{app::Sessions{{session("s1")}}});
  }
  ~OverlayWindows() override { root_.clear_work_area(); }

  static Session session(std::string id) {
    Session s;
    s.sessionId = std::move(id);
    s.status = "in_progress";
    s.projectPath = "/w";
    s.cwd = "/w";
    s.title = "Fix the flaky test";
    s.modified = "2999-01-01T00:00:00Z";
    return s;
  }
  void post_ask(const std::string& session_id = "s1", const std::string& request_id = "r1") {
    AskEntry e;
    e.session_id = session_id;
    e.request_id = request_id;
    e.ask = Permission{};
    model_.handle(msg::App{app::AskPosted{e}});
  }
  void set_placement(const char* where) {
    std::filesystem::create_directories(scratch_ / "config" / "nolm");
    testing::write_file(scratch_ / "config" / "nolm" / "devaze.json",
                        std::string(R"({"placement": ")") + where + "\"}");
    model_.prefs.placement = read_pref_word().placement;
  }
  QRect on_screen(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

  testing::TempDir scratch_;
  testing::ScopedEnv config_;
  Root root_;
  Devaze model_{nullptr, std::make_shared<EventChannel>(), qt_host(), Timings{}};
  DevazeWindows windows_{model_};
};

TEST_F(OverlayWindows, TheWaitingPillHangsCentredFromEitherEdge) {
  for (const char* where : {"top", "bottom"}) {
    SCOPED_TRACE(where);
    set_placement(where);
    post_ask();
    ASSERT_NE(windows_.pill(), nullptr);
    view::ViewWindow* pill = windows_.pill();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pill));
    EXPECT_EQ(root_.wm_class(pill->winId()).substr(0, 12), "devaze_view_");
    EXPECT_TRUE(pill->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(pill->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Fitted to its content, centred, on the work area's edge.
    ASSERT_TRUE(wait_for([&] {
      QRect g = on_screen(pill);
      bool edge = std::string(where) == "top" ? g.top() == 0 : g.bottom() + 1 == 960;
      return edge && std::abs(g.center().x() - 800) <= 1 && g.width() > 200;
    })) << on_screen(pill).x()
        << "," << on_screen(pill).y() << " " << pill->width() << "x" << pill->height();
    const view::Element* text = pill->find("pill-row");
    ASSERT_NE(text, nullptr);
    QRect body = on_screen(pill);
    QImage image;
    ASSERT_TRUE(wait_for([&] {
      image = root_.grab(body);
      return count_near(image, 0xE5, 0xC0, 0x57, 12) >= 12 && count_near(image, 0, 0, 0, 2) > 200;
    })) << "amber "
        << count_near(image, 0xE5, 0xC0, 0x57, 12);
    testing_view::save_for_review(image, std::string("pill-waiting-") + where);
    // Answered: the pill goes.
    model_.handle(msg::App{app::AskSettled{"s1", "r1"}});
    EXPECT_EQ(windows_.pill(), nullptr);
  }
}

TEST_F(OverlayWindows, TheDonePillListsItsReportsWithOpenInApp) {
  model_.handle(msg::App{app::Sessions{{session("s1"), session("s2")}}});
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s1", std::nullopt, {}}});
  ASSERT_NE(windows_.pill(), nullptr);
  view::ViewWindow* pill = windows_.pill();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(pill));
  ASSERT_TRUE(wait_for([&] { return pill->find("done-app-head") != nullptr; }));
  EXPECT_NE(pill->find("done-title-head"), nullptr);
  QImage image;
  ASSERT_TRUE(wait_for([&] {
    image = root_.grab(on_screen(pill));
    return count_near(image, 0x09, 0xBB, 0x83, 12) >= 12;  // the green dot
  }));
  // Two reports and the pointer over the pill: the list opens.
  model_.handle(msg::WaitingUpdate{WaitingUpdate{"s2", std::nullopt, {}}});
  model_.set_done_hovered(true);
  ASSERT_TRUE(wait_for([&] { return pill->find("done-list") != nullptr; }));
  EXPECT_NE(pill->find("done-app-s1"), nullptr);
  EXPECT_NE(pill->find("done-app-s2"), nullptr);
  ASSERT_TRUE(wait_for([&] { return pill->height() > 100; })) << pill->height();
  QTest::qWait(50);
  image = root_.grab(on_screen(pill));
  testing_view::save_for_review(image, "pill-done-list");
}

// An XSETTINGS manager of the test's own that says the desktop's
// animations are off ("Gtk/EnableAnimations" 0), gone with its window.
struct AnimationsOff {
  Display* d;
  Window w;
  explicit AnimationsOff(Display* display)
      : d(display), w(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)) {
    const std::string name = "Gtk/EnableAnimations";
    std::string blob(
        "\0\0\0\0"
        "\1\0\0\0"
        "\1\0\0\0"
        "\0\0",
        14);
    blob += char(name.size());
    blob += '\0';
    blob += name;          // 20 bytes, no padding
    blob.append(8, '\0');  // last change serial, then the value 0
    const Atom settings = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
    XChangeProperty(d, w, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(blob.data()), int(blob.size()));
    const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
    XSetSelectionOwner(d, XInternAtom(d, selection.c_str(), False), w, CurrentTime);
    XSync(d, False);
  }
  ~AnimationsOff() {
    XDestroyWindow(d, w);
    XSync(d, False);
  }
};

// A bot's face springs out of the pill, or, with the desktop's animations
// off, shows at rest at once and asks for no frames.
TEST_F(OverlayWindows, TheFaceSpringsOutUnlessTheDesktopsAnimationsAreOff) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "animations off" : "animations on");
    const std::string bot = off ? "b2" : "b1";
    model_.handle(msg::App{app::Bots{{Bot{bot, "Scout", "/w", std::nullopt}}}});
    std::optional<AnimationsOff> setting;
    if (off) setting.emplace(root_.d);
    EXPECT_EQ(x11_animations_off(), off);
    post_ask();
    view::ViewWindow* pill = windows_.pill();
    ASSERT_NE(pill, nullptr);
    pill->refresh();
    const view::Element* face = pill->find("face-" + bot);
    ASSERT_NE(face, nullptr);
    if (off) {
      EXPECT_EQ(face->style.opacity, 1.0f);
      EXPECT_FALSE(pill->frame_timer_running());
    } else {
      EXPECT_LT(face->style.opacity, 0.5f) << "the spring starts 0.12 s late";
      EXPECT_TRUE(pill->frame_timer_running());
    }
    model_.handle(msg::App{app::AskSettled{"s1", "r1"}});
    EXPECT_EQ(windows_.pill(), nullptr);
  }
}

// The face leaves while a second task also waits (the pill stays open) and
// comes back when that task is answered: the spring starts again and runs
// its frames until the face is at rest, then stops asking for frames.
TEST_F(OverlayWindows, AFaceThatComesBackSpringsOutAgain) {
  model_.handle(msg::App{app::Sessions{{session("s1"), session("s2")}}});
  model_.handle(msg::App{app::Bots{{Bot{"b1", "Scout", "/w", std::nullopt}}}});
  post_ask();
  view::ViewWindow* pill = windows_.pill();
  ASSERT_NE(pill, nullptr);
  auto face = [&] { return pill->find("face-b1"); };
  ASSERT_NE(face(), nullptr);
  ASSERT_TRUE(wait_for([&] { return !pill->frame_timer_running(); }))
      << "frames stop once the first spring is over";
  ASSERT_NE(face(), nullptr);
  EXPECT_GT(face()->style.opacity, 0.99f);

  post_ask("s2", "r2");
  ASSERT_EQ(windows_.pill(), pill);
  EXPECT_EQ(face(), nullptr) << "two tasks show no face";

  model_.handle(msg::App{app::AskSettled{"s2", "r2"}});
  ASSERT_EQ(windows_.pill(), pill);
  ASSERT_NE(face(), nullptr);
  EXPECT_LT(face()->style.opacity, 0.5f) << "the spring starts again";
  EXPECT_TRUE(pill->frame_timer_running());
  EXPECT_TRUE(wait_for([&] { return !pill->frame_timer_running(); }));
  ASSERT_NE(face(), nullptr);
  EXPECT_GT(face()->style.opacity, 0.99f) << "the frames carry the face to rest";
}

TEST_F(OverlayWindows, ThePanelTakesTheKeyboardAndEscapeGivesItBack) {
  nolm::testing::XInput x(std::getenv("DISPLAY"));
  UserWindow user;
  user.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
  user.activateWindow();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));

  for (const char* where : {"top", "bottom"}) {
    SCOPED_TRACE(where);
    set_placement(where);
    model_.sending.confirmation = "Denied";
    model_.open_panel();
    ASSERT_NE(windows_.panel(), nullptr);
    view::ViewWindow* panel = windows_.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    ASSERT_TRUE(wait_for([&] { return x11_foreground() == panel->winId(); }));
    EXPECT_EQ(model_.panel.previous_foreground, user.winId());
    ASSERT_TRUE(wait_for([&] {
      QRect g = on_screen(panel);
      bool edge = std::string(where) == "top" ? g.top() == 0 : g.bottom() + 1 == 960;
      return edge && g.width() == 544;
    })) << on_screen(panel).y()
        << " " << panel->height();
    QImage image;
    ASSERT_TRUE(wait_for([&] {
      image = root_.grab(on_screen(panel));
      return count_near(image, 0xC4, 0x39, 0x2F, 8) > 2000;
    }));
    if (std::string(where) == "top") {
      // The wedges: the card's red reaches into the 12 px corners at the top.
      const view::Element* wedge = panel->find("wedge-left");
      ASSERT_NE(wedge, nullptr);
      QImage corner = image.copy(int(wedge->bounds.x), 0, 12, 12);
      EXPECT_GT(count_near(corner, 0xC4, 0x39, 0x2F, 8), 10);
    }
    testing_view::save_for_review(image, std::string("panel-denied-") + where);

    x.key(XK_Escape);
    ASSERT_TRUE(wait_for([&] { return windows_.panel() == nullptr; }));
    EXPECT_TRUE(wait_for([&] { return x11_foreground() == user.winId(); }));
    EXPECT_FALSE(user.has(Qt::Key_Escape));  // the panel had it
  }

  // Another window takes the keyboard while the panel is open: it keeps it.
  UserWindow other;
  other.setGeometry(700, 500, 100, 100);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  model_.open_panel();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == windows_.panel()->winId(); }));
  other.activateWindow();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == other.winId(); }));
  model_.hide_panel();
  QTest::qWait(100);
  EXPECT_EQ(x11_foreground(), other.winId());
}

// Counts the presses that reach it.
struct ClickWindow : QWidget {
  int presses = 0;
  explicit ClickWindow(QRect at) {
    setWindowFlags(Qt::FramelessWindowHint);
    setGeometry(at);
  }
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST(OverlayWindowHelpers, ClickThroughPassesPressesToTheWindowBelowAndTakesThemAgain) {
  nolm::testing::XInput x(std::getenv("DISPLAY"));
  ClickWindow below(QRect(900, 600, 120, 80)), above(QRect(900, 600, 120, 80));
  below.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
  above.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&above));
  x.click(940, 630);
  ASSERT_TRUE(wait_for([&] { return above.presses == 1; }));
  set_click_through(&above, true);
  set_click_through(&above, true);  // twice changes nothing more
  QTest::qWait(50);
  x.click(940, 630);
  ASSERT_TRUE(wait_for([&] { return below.presses == 1; }));
  EXPECT_EQ(above.presses, 1);
  set_click_through(&above, false);
  QTest::qWait(50);
  x.click(940, 630);
  ASSERT_TRUE(wait_for([&] { return above.presses == 2; }));
  EXPECT_EQ(below.presses, 1);
}

TEST(OverlayWindowHelpers, TheAppInFrontIsKnownByItsWindowsProcess) {
  testing::TempDir scratch;
  const auto app = scratch / "nolm-app";
  std::filesystem::copy_file("/bin/sleep", app);
  testing::Program sleeper = testing::start_program_at(
      app.string(), {"600"}, testing::environment_with({}), scratch / "sleep.out", true);
  QWidget window;
  window.setGeometry(100, 700, 100, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  ASSERT_TRUE(wait_for([&] { return x11_foreground() == window.winId(); }));
  EXPECT_FALSE(x11_foreground_is_app());  // the test's own program
  Root root;
  long pid = sleeper.pid();
  XChangeProperty(root.d, Window(window.winId()), XInternAtom(root.d, "_NET_WM_PID", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XSync(root.d, False);
  EXPECT_TRUE(x11_foreground_is_app());
}

TEST(OverlayWindowHelpers, KeysAnotherClientGrabbedFirstLeaveTheOverlayRunning) {
  // Xlib's default handler would end the process on the BadAccess of the
  // prompt keys' grab below; the overlay drops it and goes on without them.
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XGrabKey(d, XKeysymToKeycode(d, XK_Escape), 0, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  auto slot = std::make_shared<PromptKeySlot>();
  std::atomic<int> taps{0};
  {
    TapThread taps_thread({[&] { ++taps; }, {}, {}}, slot, [] { return Key::Control; });
    ASSERT_TRUE(wait_for([&] { return taps_thread.listening(); }));
    slot->set_prompt_key_handler([](bool) {});
    ASSERT_TRUE(wait_for([&] { return taps_thread.applied_generation() == slot->state().second; }));
    // Still watching: a Control tap is seen.
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(wait_for([&] { return taps == 1; }));
  }
  XCloseDisplay(d);
}

TEST(OverlayWindowHelpers, ACaptureKeyAnotherClientGrabbedEndsTheHookThreadWithItsLine) {
  // The capture key's grab is part of setting the thread up: refused, the
  // thread says why on standard error and listens to nothing.
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XGrabKey(d, XKeysymToKeycode(d, XK_2), Mod4Mask | ShiftMask, root, False, GrabModeAsync,
           GrabModeAsync);
  XSync(d, False);
  std::atomic<int> taps{0};
  ::testing::internal::CaptureStderr();
  {
    TapThread taps_thread({[&] { ++taps; }, {}, {}}, nullptr, [] { return Key::Control; });
  }  // joined: the thread has ended
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("devaze: no modifier tap: BadAccess"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("\n")) << said;
  XCloseDisplay(d);
}

// The hook thread on the same display: what it reports and what it
// withholds from the focused window.
class HookThread : public ::testing::Test {
 protected:
  HookThread() {
    user_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&user_));
    user_.activateWindow();
    EXPECT_TRUE(wait_for([&] { return x11_foreground() == user_.winId(); }));
    EXPECT_TRUE(wait_for([&] { return taps_.listening(); }));
  }
  // Waits until the grabs follow the slot as it is now.
  bool settled() {
    return wait_for([&] { return taps_.applied_generation() == slot_->state().second; });
  }
  // A marker key the window sees once everything before it was delivered.
  void sync_window() {
    size_t before = user_.keys.size();
    x_.key(XK_z);
    EXPECT_TRUE(wait_for([&] { return user_.keys.size() > before && user_.has(Qt::Key_Z); }));
  }

  nolm::testing::XInput x_{std::getenv("DISPLAY")};
  UserWindow user_;
  std::atomic<int> taps_seen_{0}, captures_{0};
  std::mutex shift_mutex_;
  std::vector<bool> shifts_;
  std::vector<bool> prompts_;
  std::shared_ptr<PromptKeySlot> slot_ = std::make_shared<PromptKeySlot>();
  Key key_ = Key::Control;
  std::atomic<int> key_reads_{0};
  std::mutex key_mutex_;
  TapThread taps_{{[this] { ++taps_seen_; }, [this] { ++captures_; },
                   [this](bool held) {
                     std::lock_guard lock(shift_mutex_);
                     shifts_.push_back(held);
                   }},
                  slot_,
                  [this] {
                    std::lock_guard lock(key_mutex_);
                    ++key_reads_;
                    return key_;
                  }};
};

// A click on a window gives that window the pointer's grab until the
// release; the release still reaches the thread, so the next tap counts.
TEST_F(HookThread, ATapAfterAClickOnAWindowCounts) {
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  const QPoint inside = user_.mapToGlobal(QPoint(20, 20));
  for (int round = 1; round <= 2; ++round) {
    x_.click(inside.x(), inside.y());
    sync_window();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(wait_for([&] { return taps_seen_ == round; })) << round;
  }
  XCloseDisplay(d);
}

// The capture shortcut's 2 is grabbed by the thread, so its release comes
// only as the grab's own event; a Control tap right after it counts.
TEST_F(HookThread, ATapRightAfterTheCaptureShortcutCounts) {
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  auto fake = [&](KeySym s, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down, CurrentTime);
  };
  for (int round = 1; round <= 2; ++round) {
    fake(XK_Super_L, true);
    fake(XK_Shift_L, true);
    fake(XK_2, true);
    fake(XK_2, false);
    fake(XK_Shift_L, false);
    fake(XK_Super_L, false);
    XSync(d, False);
    ASSERT_TRUE(wait_for([&] { return captures_ == round; })) << round;
    fake(XK_Control_L, true);
    fake(XK_Control_L, false);
    XSync(d, False);
    EXPECT_TRUE(wait_for([&] { return taps_seen_ == round; })) << round;
  }
  XCloseDisplay(d);
}

// A held capture shortcut is one capture: the server's auto-repeat of the
// grabbed 2 reaches no sink again.
TEST_F(HookThread, AHeldCaptureShortcutCapturesOnce) {
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  XAutoRepeatOn(d);
  auto fake = [&](KeySym s, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down, CurrentTime);
    XSync(d, False);
  };
  fake(XK_Super_L, true);
  fake(XK_Shift_L, true);
  fake(XK_2, true);
  QTest::qWait(1500);  // past the repeat delay: repeats come while it is held
  fake(XK_2, false);
  fake(XK_Shift_L, false);
  fake(XK_Super_L, false);
  ASSERT_TRUE(wait_for([&] { return captures_ >= 1; }));
  sync_window();
  EXPECT_EQ(captures_, 1);
  XCloseDisplay(d);
}

TEST_F(HookThread, ModifierTapsAndShiftAlone) {
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
  auto code = [&](KeySym s) { return XKeysymToKeycode(d, s); };
  auto press = [&](KeySym s, bool down) {
    XTestFakeKeyEvent(d, code(s), down, CurrentTime);
    XSync(d, False);
  };
  // Press and release in one flush: the server stamps them alike however
  // loaded the machine is.
  auto tap = [&](KeySym s) {
    XTestFakeKeyEvent(d, code(s), True, CurrentTime);
    XTestFakeKeyEvent(d, code(s), False, CurrentTime);
    XSync(d, False);
  };
  tap(XK_Control_L);
  ASSERT_TRUE(wait_for([&] { return taps_seen_ == 1; }));
  // Held 500 ms (the server stamps the release at least that much later).
  press(XK_Control_L, true);
  QTest::qWait(500);
  press(XK_Control_L, false);
  // Control+C, and Control with the left button held.
  press(XK_Control_L, true);
  x_.key(XK_c);
  press(XK_Control_L, false);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  tap(XK_Control_L);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  sync_window();
  EXPECT_EQ(taps_seen_, 1);
  // Alt is no tap for Control until the key changes, from its next press.
  // The key is read at each fresh modifier press: once the thread has read
  // it for this Alt, the change below holds from the next one.
  const int reads = key_reads_;
  tap(XK_Alt_L);
  ASSERT_TRUE(wait_for([&] { return key_reads_ > reads; }));
  {
    std::lock_guard lock(key_mutex_);
    key_ = Key::Option;
  }
  tap(XK_Alt_L);
  ASSERT_TRUE(wait_for([&] { return taps_seen_ == 2; }));

  // Shift alone: true, Control down false, Control up true, Shift up false;
  // the keyboard's state says the same when asked.
  EXPECT_FALSE(x11_shift_alone_now());
  press(XK_Shift_L, true);
  EXPECT_TRUE(x11_shift_alone_now());
  press(XK_Control_L, true);
  EXPECT_FALSE(x11_shift_alone_now());
  press(XK_Control_L, false);
  press(XK_Shift_L, false);
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(shift_mutex_);
    return shifts_.size() >= 4;
  }));
  std::lock_guard lock(shift_mutex_);
  EXPECT_EQ(shifts_, (std::vector<bool>{true, false, true, false}));
  XCloseDisplay(d);
}

TEST_F(HookThread, SuperShiftTwoIsWithheldAndThePromptKeysFollowTheSlot) {
  x_.key(XK_2);
  sync_window();
  EXPECT_TRUE(user_.has(Qt::Key_2));
  user_.keys.clear();
  Display* d = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(d, nullptr);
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
  ASSERT_TRUE(wait_for([&] { return captures_ == 1; }));
  sync_window();
  EXPECT_FALSE(user_.has(Qt::Key_2));
  EXPECT_FALSE(user_.has(Qt::Key_At));
  XCloseDisplay(d);

  auto on_prompt = [this](bool enter) { prompts_.push_back(enter); };
  // Filled: Escape is the overlay's. Emptied: the window's again. Filled
  // again: the overlay's once more.
  const std::pair<bool, bool> steps[] = {{true, false}, {false, true}, {true, false}};
  size_t expected_prompts = 0;
  for (auto [fill, window_sees] : steps) {
    SCOPED_TRACE(fill ? "filled" : "emptied");
    if (fill) {
      slot_->set_prompt_key_handler([&, on_prompt](bool enter) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [=] { on_prompt(enter); });
      });
    } else {
      slot_->clear_prompt_key_handler();
    }
    ASSERT_TRUE(settled());
    user_.keys.clear();
    x_.key(XK_Escape);
    sync_window();
    EXPECT_EQ(user_.has(Qt::Key_Escape), window_sees);
    if (fill) ++expected_prompts;
    EXPECT_TRUE(wait_for([&] { return prompts_.size() == expected_prompts; }));
  }
  // Super+Return while filled; Shift+Escape and a plain Return pass on.
  user_.keys.clear();
  x_.key(XK_Return, XK_Super_L);
  x_.key(XK_Escape, XK_Shift_L);
  x_.key(XK_Return);
  sync_window();
  ASSERT_TRUE(wait_for([&] { return prompts_.size() == expected_prompts + 1; }));
  EXPECT_TRUE(prompts_.back());
  EXPECT_TRUE(user_.has(Qt::Key_Escape));
  EXPECT_EQ(std::count(user_.keys.begin(), user_.keys.end(), Qt::Key_Return), 1);
  slot_->clear_prompt_key_handler();
  ASSERT_TRUE(settled());
}

}  // namespace
}  // namespace nolm::devaze
