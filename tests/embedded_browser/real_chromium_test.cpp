// The embedded browser on Debian's Chromium under a virtual X display: a
// session's Chromium starts with its first tab, agents' actions reach the
// page through the embedded build of the automation, and windows the page
// opens become tabs. Run inside a network namespace with only loopback (see
// CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "embedded_browser/automation.h"
#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/pane_keys.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/tab_control.h"
#include "embedded_browser/tab_store.h"
#include "embedded_fixture.h"
#include "events/event_sink.h"
#include "headless/real_chromium.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "task_thread.h"

namespace nolm::embedded_browser {
namespace {

namespace fs = std::filesystem;
namespace action = browser::action;
using json = nlohmann::json;
using testing::eventually;

using testing_support::TaskThread;

int session_counter = 0;

class RealEmbeddedChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!headless::testing::chromium_installed())
      GTEST_SKIP() << "Debian's chromium is not installed";
    if (!headless::testing::loopback_only())
      GTEST_SKIP() << "runs as embedded_browser.loopback_only";
    xvfb_.emplace(dir_.path());
    ASSERT_FALSE(xvfb_->display().empty()) << xvfb_->output();
    display_.emplace("DISPLAY", xvfb_->display().c_str());
    registry().clear_for_tests();
    set_extra_chromium_switches({"--disable-gpu", "--disable-background-networking"});
    reset_main_thread_handle_for_tests(main_);
    install_chromium_driver(make_chromium_sessions());
    site_.emplace();
    char id[64];
    std::snprintf(id, sizeof id, "0190c0de-cccc-7ccc-8ccc-%012d", ++session_counter);
    session_ = id;
  }
  void TearDown() override {
    set_embedded_settings([] {
      EmbeddedSettings s;
      s.close_wait = std::chrono::seconds(10);
      return s;
    }());
    close_all_chromium();
    set_embedded_settings({});
    install_chromium_driver(nullptr);
    reset_main_thread_handle_for_tests(nullptr);
    registry().clear_for_tests();
  }

  Result<browser::automation::BrowserAnswer> drive(browser::BrowserAction a,
                                                   std::optional<std::string> as = {}) {
    return runtime::block_on(automation().drive_browser(as.value_or(session_), std::move(a)));
  }
  std::string out(browser::BrowserAction a, std::optional<std::string> as = {}) {
    auto done = drive(std::move(a), std::move(as));
    EXPECT_TRUE(done.has_value()) << done.error();
    return done ? done->output : "(failed: " + done.error() + ")";
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"NOLM_HOME", dir_.path().c_str()};
  std::optional<testing::Xvfb> xvfb_;
  std::optional<testing::ScopedEnv> display_;
  std::shared_ptr<TaskThread> main_ = std::make_shared<TaskThread>();
  std::optional<headless::testing::TestSite> site_;
  std::string session_;
};

TEST_F(RealEmbeddedChromium, AgentsActionsReachThePage) {
  events::EventCapture capture;
  const std::string opened = out(action::Open{site_->url("form.html")});
  EXPECT_NE(opened.find("Form"), std::string::npos)
      << opened << nolm::json::to_string(registry().session_tabs(session_));
  const auto tab = registry().browser_for_session(session_);
  ASSERT_TRUE(tab);
  const fs::path profile = dir_.path() / "browser" / session_;
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  auto snapshot = out(action::Snapshot{});
  EXPECT_NE(snapshot.find("textbox"), std::string::npos) << snapshot;
  out(action::Type{browser::locator::Target{"#name"}, "Ada"});
  EXPECT_NE(out(action::Eval{"document.querySelector('#name').value"}).find("Ada"),
            std::string::npos);
  out(action::Eval{"console.log('from the page')"});
  EXPECT_NE(out(action::Console{}).find("from the page"), std::string::npos);
  auto shot = drive(action::Screenshot{});
  ASSERT_TRUE(shot) << shot.error();

  // The tab's address and title are the registry's.
  ASSERT_TRUE(eventually([&] {
    auto tabs = registry().session_tabs(session_);
    return tabs.size() == 1 && tabs[0].title == "Form" && !tabs[0].loading;
  }));
  bool driven = false, tabs_told = false;
  for (const auto& e : capture.events()) {
    driven = driven || e.name == "browser_driven";
    tabs_told = tabs_told || e.name == "browser_tabs";
  }
  EXPECT_TRUE(driven);
  EXPECT_TRUE(tabs_told);
  // The page's history went to the file.
  tab_store().flush_history();
  EXPECT_NE(testing::read_file(profile / kHistoryFile).find("form.html"), std::string::npos);
}

// The first window's page runs as Chromium starts, before the connection
// could tell it where pages save.
TEST_F(RealEmbeddedChromium, AFirstPageThatSavesOnLoadSavesOnlyIntoTheSessionsFolder) {
  testing::TempDir user;
  testing::ScopedEnv user_home{"HOME", user.path().c_str()};
  const fs::path folder = dir_.path() / "browser" / "downloads" / session_;
  out(action::Open{site_->url("saves_on_load.html")});
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (testing::read_file(entry.path()) == "saved on load") return true;
    return false;
  })) << "the file is in the session's folder";
  std::vector<std::string> in_home;
  for (const auto& entry : fs::recursive_directory_iterator(user.path()))
    if (entry.path().filename() == "Downloads" || entry.path().filename() == "early.txt")
      in_home.push_back(entry.path().string());
  EXPECT_EQ(in_home, std::vector<std::string>{});
}

TEST_F(RealEmbeddedChromium, ASecondTabIsHandedToTheRunningBrowser) {
  out(action::Open{site_->url("static.html")});
  const int pid = session_chromium_pid(session_);
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(drive(action::TabNew{site_->url("form.html")}));
  ASSERT_TRUE(eventually([&] { return registry().session_tabs(session_).size() == 2; }));
  EXPECT_EQ(session_chromium_pid(session_), pid) << "one Chromium per session";
  auto tabs = registry().session_tabs(session_);
  EXPECT_TRUE(tabs[1].active);
  EXPECT_NE(out(action::Eval{"location.pathname"}).find("form.html"), std::string::npos);
  // Closing one leaves the other; closing the last ends the session's Chromium.
  ASSERT_TRUE(drive(action::TabClose{}));
  ASSERT_TRUE(eventually([&] { return registry().session_tabs(session_).size() == 1; }));
  // The agent's own tab is gone: the last one is named.
  auto last = drive(action::TabClose{registry().session_tabs(session_).at(0).id});
  ASSERT_TRUE(last) << last.error();
  ASSERT_TRUE(eventually([&] { return !session_chromium_running(session_); }));
  EXPECT_TRUE(registry().session_tabs(session_).empty());
}

TEST_F(RealEmbeddedChromium, APagesPopupBecomesATabAndTheCapHolds) {
  set_embedded_settings([] {
    EmbeddedSettings s;
    s.tab_cap = 2;
    return s;
  }());
  out(action::Open{site_->url("static.html")});
  // A popup needs the user's activation; the evaluation carries one.
  auto pop = [&](const char* page, const char* name) {
    const auto tab = *registry().browser_for_session(session_);
    const std::string script =
        std::string("window.open('") + page + "', '" + name + "', 'popup'); true";
    auto done = runtime::block_on(automation().devtools_send(
        tab, "Runtime.evaluate", {{"expression", script}, {"userGesture", true}}));
    ASSERT_TRUE(done) << done.error();
  };
  pop("form.html", "p1");
  ASSERT_TRUE(eventually([&] { return registry().session_tabs(session_).size() == 2; }));
  auto entries = registry().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].opener, entries[0].browser_id);
  EXPECT_EQ(registry().browser_for_session(session_), entries[1].browser_id);
  // The third is refused at the cap of two.
  ASSERT_TRUE(drive(action::TabSwitch{entries[0].browser_id}));
  const auto refused = refused_popups();
  pop("long.html", "p2");
  ASSERT_TRUE(eventually([&] { return refused_popups() == refused + 1; }));
  EXPECT_EQ(registry().session_tabs(session_).size(), 2u);
}

TEST_F(RealEmbeddedChromium, SessionsKeepTheirOwnCookies) {
  const std::string other = session_ + "b";
  out(action::Open{site_->url("static.html")});
  out(action::Eval{"document.cookie = 'who=a; max-age=3600'; true"});
  out(action::Open{site_->url("static.html")}, "0190c0de-cccc-7ccc-8ccc-0000000000bb");
  EXPECT_EQ(
      out(action::Eval{"document.cookie"}, "0190c0de-cccc-7ccc-8ccc-0000000000bb").find("who=a"),
      std::string::npos);
  // A's second tab shares A's.
  ASSERT_TRUE(drive(action::TabNew{site_->url("form.html")}));
  ASSERT_TRUE(eventually([&] { return registry().session_tabs(session_).size() == 2; }));
  EXPECT_NE(out(action::Eval{"document.cookie"}).find("who=a"), std::string::npos);
  (void)other;
}

}  // namespace
}  // namespace nolm::embedded_browser

namespace nolm::embedded_browser {
namespace {

TEST_F(RealEmbeddedChromium, ACookieOutlivesQuittingTheApp) {
  out(action::Open{site_->url("static.html")});
  out(action::Eval{"document.cookie = 'kept=yes; max-age=3600'; true"});
  // The exit path: Chromium is asked to close, and writes what it holds.
  close_all_chromium();
  ASSERT_TRUE(eventually([&] { return !session_chromium_running(session_); }));
  registry().clear_for_tests();
  automation().forget_session_automation(session_);
  out(action::Open{site_->url("static.html")});
  EXPECT_NE(out(action::Eval{"document.cookie"}).find("kept=yes"), std::string::npos);
}

TEST_F(RealEmbeddedChromium, AProfileHeldByAnotherChromiumIsNotStartedTwice) {
  // Someone else's Chromium on the session's profile.
  const fs::path profile = dir_.path() / "browser" / session_;
  fs::create_directories(profile);
  runtime::Command other;
  other.argv = {EmbeddedSettings{}.executable};
  for (auto& a : chromium_arguments(profile.string(), "data:text/html,", 0, 0, 400, 300))
    other.argv.push_back(a);
  other.env = runtime::Environment::current();
  other.std_in = runtime::Stdio::null();
  other.std_out = runtime::Stdio::null();
  other.std_err = runtime::Stdio::null();
  other.group = runtime::ProcessGroup::new_group;
  auto held = runtime::ChildProcess::spawn(runtime::Runtime::global().executor(), other);
  ASSERT_TRUE(held) << held.error();
  // Chromium's profile lock is a symbolic link naming its host and pid.
  ASSERT_TRUE(eventually([&] { return fs::is_symlink(profile / "SingletonLock"); }));
  auto opened = drive(action::Open{site_->url("static.html")});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kProfileInUse);
  (void)held->kill_group();
}

}  // namespace
}  // namespace nolm::embedded_browser

namespace nolm::embedded_browser {
namespace {

TEST_F(RealEmbeddedChromium, TheTabsWindowFollowsThePane) {
  out(action::Open{site_->url("static.html")});
  set_pane_layout(PaneLayout{session_, 50, 60, 420, 300, true});
  ASSERT_TRUE(refresh_browser_layout());
  // The app window is the page alone: no toolbar, so the page's viewport is
  // the window (Xvfb has no window manager to add a frame).
  auto where = [&] {
    return out(action::Eval{"[screenX, screenY, outerWidth, outerHeight].join(' ')"});
  };
  EXPECT_TRUE(eventually([&] { return where().find("50 60 420 300") != std::string::npos; }))
      << where();
  set_pane_layout(PaneLayout{session_, 50, 60, 420, 300, false});
  ASSERT_TRUE(refresh_browser_layout());
  EXPECT_TRUE(eventually([&] { return where().find("-20000") != std::string::npos; })) << where();
  set_pane_layout({});
}

}  // namespace
}  // namespace nolm::embedded_browser

namespace nolm::embedded_browser {
namespace {

// The page's listener and the C++ decision take the same presses.
TEST_F(RealEmbeddedChromium, TheWorldsKeyTableIsTheDecisionsTable) {
  out(action::Open{site_->url("static.html")});
  const auto tab = *registry().browser_for_session(session_);
  ASSERT_TRUE(eventually([&] { return nolm_world_context(tab) != 0; }));
  const char* codes[] = {
      "KeyA",  "KeyC",   "KeyF",      "KeyI",       "KeyL",    "KeyR",        "KeyT",
      "KeyV",  "KeyW",   "KeyX",      "KeyY",       "KeyZ",    "Digit0",      "Digit1",
      "Equal", "Minus",  "Comma",     "Period",     "Slash",   "BracketLeft", "BracketRight",
      "Enter", "Escape", "ArrowLeft", "ArrowRight", "ArrowUp", "NumpadAdd",   "Space"};
  json presses = json::array();
  std::vector<bool> expected;
  for (const char* code : codes) {
    for (int mods = 0; mods < 8; ++mods) {
      const PanePress press{code, (mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0, false, true};
      presses.push_back({{"code", code},
                         {"ctrlKey", press.ctrl},
                         {"shiftKey", press.shift},
                         {"altKey", press.alt}});
      expected.push_back(decide_pane_key(press, true).action != PaneKeyAction::pass);
    }
  }
  const std::string script = "(" + presses.dump() +
                             ").map((p) => window.__nolmKeyTaken(Object.assign(p, "
                             "{getModifierState: () => false})))";
  auto answer = runtime::block_on(automation().devtools_send(
      tab, "Runtime.evaluate",
      {{"expression", script}, {"contextId", nolm_world_context(tab)}, {"returnByValue", true}}));
  ASSERT_TRUE(answer) << answer.error();
  const json taken = answer->value("result", json::object()).value("value", json());
  ASSERT_TRUE(taken.is_array()) << answer->dump();
  ASSERT_EQ(taken.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(taken[i].get<bool>(), expected[i]) << presses[i].dump();
  // The page itself sees nothing of the world.
  EXPECT_NE(out(action::Eval{"typeof window.__nolmKeyTaken"}).find("undefined"), std::string::npos);
}

}  // namespace
}  // namespace nolm::embedded_browser

// The tab windows under a window manager, as the desktop lays them: no
// frame, above the app's window, off the taskbar, parked unmapped, older
// tabs iconic, and the focus reported and handed back.
#include <xcb/xcb.h>

#include "desktop/x11/tab_windows_x11.h"
#include "embedded_browser/tab_windows.h"
#include "support/server_process.h"
#include "support/x_input.h"

namespace nolm::embedded_browser {
namespace {

// The app's window: a plain X window of the test, a colour of its own.
constexpr std::uint32_t kAppColour = 0x336699;

class RealEmbeddedWindows : public RealEmbeddedChromium {
 protected:
  void SetUp() override {
    RealEmbeddedChromium::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wm_.emplace(testing::start_program_at(
        "/usr/bin/openbox", {"--sm-disable"},
        testing::environment_with({{"DISPLAY", xvfb_->display()},
                                   {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                   {"HOME", dir_.path().string()}}),
        dir_.path() / "openbox.out", true));
    conn_ = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    windows_ = desktop::make_x11_tab_windows([this] { return std::uint64_t{app_}; });
    ASSERT_TRUE(windows_);
    ASSERT_TRUE(eventually([&] { return windows_->has_window_manager(); }))
        << testing::read_file(dir_.path() / "openbox.out");
    app_ = xcb_generate_id(conn_);
    const std::uint32_t colour[] = {kAppColour};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, app_, root_, 0, 0, 900, 700, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL,
                      colour);
    // A map request made while openbox still starts can be dropped: asked
    // again until the window shows.
    ASSERT_TRUE(eventually([&] {
      if (windows_->shown(app_)) return true;
      xcb_map_window(conn_, app_);
      xcb_flush(conn_);
      return false;
    })) << testing::read_file(dir_.path() / "openbox.out");
    windows_->focus_main();
    ASSERT_TRUE(eventually([&] { return windows_->holds_focus(app_); }));
    install_tab_windows(windows_);
    install_client_origin([this]() -> std::optional<ClientOrigin> {
      auto at = app_origin();
      return ClientOrigin{static_cast<double>(at.first), static_cast<double>(at.second), 1.0};
    });
  }
  void TearDown() override {
    RealEmbeddedChromium::TearDown();
    install_client_origin(nullptr);
    install_tab_windows(nullptr);
    windows_.reset();
    if (conn_) xcb_disconnect(conn_);
  }

  std::pair<int, int> app_origin() {
    xcb_translate_coordinates_reply_t* r = xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, app_, root_, 0, 0), nullptr);
    std::pair<int, int> at{r ? r->dst_x : 0, r ? r->dst_y : 0};
    std::free(r);
    return at;
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  std::vector<std::uint32_t> property(std::uint64_t window, const char* name) {
    auto* r = xcb_get_property_reply(conn_,
                                     xcb_get_property(conn_, 0, static_cast<xcb_window_t>(window),
                                                      atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 32),
                                     nullptr);
    std::vector<std::uint32_t> out;
    if (r && r->format == 32) {
      auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  // The session's one page window, once it lies at `frame` and is shown.
  std::optional<TabWindows::Window> window_at(const TabWindows::Frame& frame) {
    std::optional<TabWindows::Window> found;
    eventually([&] {
      for (const auto& w : windows_->process_windows(session_chromium_pid(session_)))
        if (w.frame == frame && windows_->shown(w.window)) found = w.window;
      return found.has_value();
    });
    if (!found) {
      std::string seen;
      for (const auto& w : windows_->process_windows(session_chromium_pid(session_)))
        seen += " " + std::to_string(w.window) + "@" + std::to_string(w.frame.x) + "," +
                std::to_string(w.frame.y) + " " + std::to_string(w.frame.width) + "x" +
                std::to_string(w.frame.height) + (windows_->shown(w.window) ? " shown" : "");
      ADD_FAILURE() << "wanted " << frame.x << "," << frame.y << " " << frame.width << "x"
                    << frame.height << "; the session's windows:" << seen;
    }
    return found;
  }
  // Where the focus is, and the session's windows, for a failure's message.
  std::string focus_report() {
    auto* f = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    std::string out = "focus on " + std::to_string(f ? f->focus : 0) + ", the app " +
                      std::to_string(app_) + "; the session's windows:";
    std::free(f);
    for (const auto& w : windows_->process_windows(session_chromium_pid(session_)))
      out += " " + std::to_string(w.window) +
             (windows_->shown(w.window)    ? " shown"
              : windows_->iconic(w.window) ? " iconic"
                                           : "") +
             (windows_->holds_focus(w.window) ? " focused" : "");
    return out;
  }
  std::string visibility(std::int32_t tab) {
    auto answer = runtime::block_on(automation().devtools_send(
        tab, "Runtime.evaluate", {{"expression", "document.visibilityState"}}));
    return answer ? answer->value("result", json::object()).value("value", "") : answer.error();
  }
  // The page's visibility once thirty frames painted, which a page that
  // does not render never paints: then "no frames" and its visibility.
  std::string visibility_after_frames(std::int32_t tab) {
    auto painted = runtime::block_on(automation().devtools_send(
        tab, "Runtime.evaluate",
        {{"expression",
          "new Promise((done) => { let n = 0; const step = () => (++n === 30 ? "
          "done(document.visibilityState) : requestAnimationFrame(step)); "
          "requestAnimationFrame(step); setTimeout(() => done('no frames, ' + "
          "document.visibilityState), 10000); })"},
         {"awaitPromise", true}}));
    return painted ? painted->value("result", json::object()).value("value", "") : painted.error();
  }
  void lay_pane(double x, double y, double width, double height, bool visible) {
    set_pane_layout(PaneLayout{session_, x, y, width, height, visible});
    ASSERT_TRUE(refresh_browser_layout());
  }

  std::optional<testing::Program> wm_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t app_ = 0;
  std::shared_ptr<TabWindows> windows_;
};

TEST_F(RealEmbeddedWindows, TheTabLiesFramelessOverThePaneAboveTheAppAndParksUnmapped) {
  testing::XInput user(xvfb_->display());
  ASSERT_TRUE(user.ok());
  out(action::Open{site_->url("full.html")});
  lay_pane(50, 60, 420, 300, true);
  auto [ox, oy] = app_origin();
  auto window = window_at({ox + 50, oy + 60, 420, 300});
  ASSERT_TRUE(window);
  EXPECT_EQ(property(*window, "WM_TRANSIENT_FOR"), std::vector<std::uint32_t>{app_});
  EXPECT_EQ(property(*window, "_NET_FRAME_EXTENTS"), (std::vector<std::uint32_t>{0, 0, 0, 0}));
  // The window manager may drop the states set before the map while it
  // still forgets the window's last mapping; they are asked for again once
  // it manages the window, and it sets them in its own time.
  std::vector<std::uint32_t> states;
  EXPECT_TRUE(eventually([&] {
    states = property(*window, "_NET_WM_STATE");
    return std::ranges::count(states, atom("_NET_WM_STATE_SKIP_TASKBAR")) == 1 &&
           std::ranges::count(states, atom("_NET_WM_STATE_SKIP_PAGER")) == 1;
  })) << states.size()
      << " states";
  EXPECT_FALSE(chromium_driver()->session_has_focus(session_));

  // The root shows the page exactly at the pane: its red corner box at the
  // pane's first pixel, the app's colour just outside.
  auto red = [&](int x, int y) {
    auto p = user.at(x, y);
    return p.r > 200 && p.g < 60 && p.b < 60;
  };
  auto app = [&](int x, int y) {
    auto p = user.at(x, y);
    return p.r == 0x33 && p.g == 0x66 && p.b == 0x99;
  };
  ASSERT_TRUE(eventually([&] { return red(ox + 50, oy + 60); }));
  EXPECT_TRUE(app(ox + 49, oy + 61));
  EXPECT_TRUE(app(ox + 51, oy + 59));
  // A click on the app leaves the tab above it.
  user.click(ox + 700, oy + 600);
  EXPECT_TRUE(eventually([&] { return windows_->holds_focus(app_); }));
  EXPECT_TRUE(red(ox + 55, oy + 65));

  // The pane follows the app's window.
  const std::uint32_t to[] = {static_cast<std::uint32_t>(ox + 30),
                              static_cast<std::uint32_t>(oy + 20)};
  xcb_configure_window(conn_, app_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
  xcb_flush(conn_);
  ASSERT_TRUE(eventually([&] { return app_origin().first != ox; }));
  std::tie(ox, oy) = app_origin();
  ASSERT_TRUE(refresh_browser_layout());
  EXPECT_EQ(window_at({ox + 50, oy + 60, 420, 300}), window);

  // Out of the pane: unmapped, yet the page is visible and shots answer.
  lay_pane(50, 60, 420, 300, false);
  EXPECT_TRUE(eventually([&] { return !windows_->shown(*window); }));
  EXPECT_TRUE(eventually([&] { return app(ox + 55, oy + 65); }));
  const auto tab = *registry().browser_for_session(session_);
  EXPECT_EQ(visibility(tab), "visible");
  EXPECT_TRUE(drive(action::Screenshot{}));
  lay_pane(50, 60, 420, 300, true);
  EXPECT_EQ(window_at({ox + 50, oy + 60, 420, 300}), window);
  EXPECT_TRUE(eventually([&] { return red(ox + 50, oy + 60); }));
  set_pane_layout({});
}

TEST_F(RealEmbeddedWindows, AnOlderTabIsIconicUntilInputNeedsIt) {
  out(action::Open{site_->url("input.html")});
  lay_pane(0, 0, 400, 300, true);
  const auto first = *registry().browser_for_session(session_);
  // Four more tabs, each shown in turn: the first falls out of the recent four.
  for (int i = 0; i < 4; ++i) {
    out(action::TabNew{site_->url("static.html")});
    ASSERT_TRUE(refresh_browser_layout());
  }
  ASSERT_EQ(registry().session_tabs(session_).size(), 5u);
  ASSERT_TRUE(eventually([&] { return visibility(first) == "hidden"; })) << visibility(first);
  // Input for it parks it, rendering, before the action; the pass after
  // the action hides it again.
  std::promise<bool> revealed;
  ASSERT_TRUE(post_to_main_thread([&] { revealed.set_value(reveal_tab_window(first)); }));
  const bool was_revealed = revealed.get_future().get();
  EXPECT_TRUE(eventually([&] { return visibility(first) == "visible"; }))
      << visibility(first) << (was_revealed ? "; revealed" : "; not revealed") << "; "
      << focus_report();
  // A tab that took the focus hands it back through the window manager, a
  // request that openbox answers in its own time.
  EXPECT_TRUE(eventually([&] { return windows_->holds_focus(app_); })) << focus_report();
  // A layout pass before the input is done (another tab's start, the pane
  // moving) keeps it rendering: thirty frames paint across the pass, which
  // a hidden page would never paint.
  ASSERT_TRUE(refresh_browser_layout());
  EXPECT_EQ(visibility_after_frames(first), "visible");
  // Once the input is done, the next pass hides it again.
  ASSERT_TRUE(post_to_main_thread([&] { end_reveal(first); }));
  ASSERT_TRUE(refresh_browser_layout());
  EXPECT_TRUE(eventually([&] { return visibility(first) == "hidden"; })) << visibility(first);
  set_pane_layout({});
}

// Chromium maps a new tab's window itself, over the pane, and the pass
// that parks the tab before it can come just after: a tab covered as it
// parks goes on rendering, as a parked tab does.
TEST_F(RealEmbeddedWindows, ATabCoveredAsItParksKeepsRendering) {
  out(action::Open{site_->url("full.html")});
  lay_pane(50, 60, 420, 300, true);
  auto [ox, oy] = app_origin();
  auto window = window_at({ox + 50, oy + 60, 420, 300});
  ASSERT_TRUE(window);
  const auto tab = *registry().browser_for_session(session_);
  const auto w = static_cast<xcb_window_t>(*window);
  const std::uint32_t visibility_changes = XCB_EVENT_MASK_VISIBILITY_CHANGE;
  xcb_change_window_attributes(conn_, w, XCB_CW_EVENT_MASK, &visibility_changes);
  // A window over the whole screen, the window manager's no matter.
  const xcb_window_t cover = xcb_generate_id(conn_);
  const std::uint32_t values[] = {kAppColour, 1};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, cover, root_, 0, 0, 4000, 4000, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn_, cover);
  xcb_flush(conn_);
  // Chromium hears the tab's window turn fully obscured before it is parked.
  bool obscured = false;
  EXPECT_TRUE(eventually([&] {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      if ((e->response_type & 0x7f) == XCB_VISIBILITY_NOTIFY) {
        auto* v = reinterpret_cast<xcb_visibility_notify_event_t*>(e);
        obscured = v->window == w && v->state == XCB_VISIBILITY_FULLY_OBSCURED;
      }
      std::free(e);
    }
    return obscured;
  }));
  lay_pane(50, 60, 420, 300, false);
  EXPECT_TRUE(eventually([&] { return !windows_->shown(*window); }));
  EXPECT_EQ(visibility_after_frames(tab), "visible");
  xcb_destroy_window(conn_, cover);
  xcb_flush(conn_);
  set_pane_layout({});
}

// The settle after a reveal, set far beyond what an action itself takes
// here, shows which input waits for it: every input, to a tab on screen as
// to a hidden one.
TEST_F(RealEmbeddedWindows, EveryInputWaitsTheSettleAfterItsReveal) {
  using namespace std::chrono_literals;
  auto with_settle = [](std::chrono::milliseconds settle) {
    EmbeddedSettings s;
    s.reveal_settle = settle;
    set_embedded_settings(s);
  };
  auto typing_takes = [&](const std::string& text) {
    const auto started = std::chrono::steady_clock::now();
    out(action::Type{browser::locator::Target{"#name"}, text});
    return std::chrono::steady_clock::now() - started;
  };
  out(action::Open{site_->url("form.html")});
  lay_pane(0, 0, 400, 300, true);
  const auto first = *registry().browser_for_session(session_);
  // On screen: the settle is waited for all the same.
  with_settle(2s);
  EXPECT_GE(typing_takes("Ada"), 2s);
  // Four more tabs push it out of the recent ones; with the pane gone, the
  // agent's switch back leaves it hidden until the input reveals it.
  for (int i = 0; i < 4; ++i) {
    out(action::TabNew{site_->url("static.html")});
    ASSERT_TRUE(refresh_browser_layout());
  }
  lay_pane(0, 0, 400, 300, false);
  out(action::TabSwitch{first});
  ASSERT_TRUE(eventually([&] { return visibility(first) == "hidden"; })) << visibility(first);
  with_settle(2s);
  EXPECT_GE(typing_takes(" Lovelace"), 2s);
  EXPECT_NE(out(action::Eval{"document.querySelector('#name').value"}).find("Ada Lovelace"),
            std::string::npos);
  set_pane_layout({});
}

TEST_F(RealEmbeddedWindows, TheFocusInTheTabIsTheSessionsAndComesBackWhenItLeaves) {
  testing::XInput user(xvfb_->display());
  out(action::Open{site_->url("input.html")});
  lay_pane(40, 40, 400, 300, true);
  auto [ox, oy] = app_origin();
  ASSERT_TRUE(window_at({ox + 40, oy + 40, 400, 300}));
  auto has_focus = [&] { return chromium_driver()->session_has_focus(session_); };
  EXPECT_FALSE(has_focus());
  // A click in the page gives it the keyboard.
  user.click(ox + 200, oy + 200);
  EXPECT_TRUE(eventually(has_focus));
  // A click that reaches the app takes it back. Chromium grabs the pointer
  // while it handles a press, in its own time, so a click made just after
  // the one in the page can be Chromium's and never reach the app: the app
  // hears its presses, and the click is made again until one comes.
  const std::uint32_t presses[] = {XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_change_window_attributes(conn_, app_, XCB_CW_EVENT_MASK, presses);
  xcb_flush(conn_);
  auto app_pressed = [&] {
    bool pressed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      pressed = pressed || (e->response_type & 0x7f) == XCB_BUTTON_PRESS;
      std::free(e);
    }
    return pressed;
  };
  EXPECT_TRUE(eventually([&] {
    if (user.pointer_free()) user.click(ox + 700, oy + 600);
    return eventually(app_pressed, std::chrono::seconds(2));
  }));
  EXPECT_TRUE(eventually([&] { return !has_focus(); }));
  // The pane's activation focuses the tab; leaving the pane hands it back.
  ASSERT_TRUE(pane_activate(session_, *registry().browser_for_session(session_)));
  EXPECT_TRUE(eventually(has_focus));
  lay_pane(40, 40, 400, 300, false);
  EXPECT_TRUE(eventually([&] { return !has_focus() && windows_->holds_focus(app_); }));
  set_pane_layout({});
}

// The agent's presses come as trusted as the user's, yet they are the
// page's: none is stopped, acted on or forwarded as the pane's shortcut.
TEST_F(RealEmbeddedWindows, AnAgentsPressesReachThePageAndNoneIsThePanes) {
  out(action::Open{site_->url("static.html")});
  const auto tab = *registry().browser_for_session(session_);
  ASSERT_TRUE(eventually([&] { return nolm_world_context(tab) != 0; }));
  std::mutex lock;
  std::vector<std::string> acted;  // guarded by lock
  auto note = [&](std::string what) {
    std::lock_guard guard(lock);
    acted.push_back(std::move(what));
  };
  struct Restore {
    ~Restore() { install_tab_control(TabControl{}); }
  } restore;
  install_tab_control(TabControl{[&](std::int32_t, bool) { note("reload"); },
                                 [&](std::int32_t, double) { note("zoom"); },
                                 [&](std::int32_t) { note("devtools"); }});
  out(
      action::Eval{"window.__keys = []; addEventListener('keydown', (e) => "
                   "__keys.push(e.code + (e.ctrlKey ? ' ctrl' : '') + (e.shiftKey ? ' shift' : '') "
                   "+ (e.altKey ? ' alt' : '')), true); true"});
  events::EventCapture capture;
  for (const char* press : {"Ctrl+t", "Ctrl+r", "Ctrl+Shift+K", "Alt+1"})
    EXPECT_EQ(out(action::Press{press}), std::string("pressed ") + press);
  EXPECT_EQ(out(action::Eval{"__keys.filter((k) => !/^(Control|Shift|Alt)/.test(k)).join(', ')"}),
            "KeyT ctrl, KeyR ctrl, KeyK ctrl shift, Digit1 alt");
  for (const auto& e : capture.events()) EXPECT_NE(e.name, "cef_key") << e.payload;
  std::lock_guard guard(lock);
  EXPECT_TRUE(acted.empty()) << acted.front();
}

// The presses of the pane's table typed through xdotool into the focused
// tab: each reaches the program's world as a real key, and the world stops
// exactly those the C++ decision acts on, which then happens (the zoom,
// reload and developer tools recorded instead of done). Ctrl+F comes last,
// since Chromium opens its find bar for it.
TEST_F(RealEmbeddedWindows, ThePressTableTypedIntoTheTabGivesTheDecisionsOutcomes) {
  struct Press {
    const char* keys;  // as xdotool names them
    PanePress press;   // as the page reports it
  };
  const Press presses[] = {
      {"ctrl+equal", {"Equal", true}},
      {"ctrl+minus", {"Minus", true}},
      {"ctrl+equal", {"Equal", true}},
      {"ctrl+0", {"Digit0", true}},
      {"ctrl+r", {"KeyR", true}},
      {"ctrl+shift+r", {"KeyR", true, true}},
      {"ctrl+alt+i", {"KeyI", true, false, true}},
      {"ctrl+a", {"KeyA", true}},
      {"ctrl+c", {"KeyC", true}},
      {"ctrl+l", {"KeyL", true}},
      {"ctrl+v", {"KeyV", true}},
      {"ctrl+x", {"KeyX", true}},
      {"ctrl+z", {"KeyZ", true}},
      {"ctrl+y", {"KeyY", true}},
      {"ctrl+shift+z", {"KeyZ", true, true}},
      {"ctrl+Left", {"ArrowLeft", true}},
      {"ctrl+Right", {"ArrowRight", true}},
      {"ctrl+shift+Left", {"ArrowLeft", true, true}},
      {"ctrl+t", {"KeyT", true}},
      {"ctrl+w", {"KeyW", true}},
      {"ctrl+n", {"KeyN", true}},
      {"ctrl+shift+i", {"KeyI", true, true}},
      {"ctrl+Return", {"Enter", true}},
      {"alt+1", {"Digit1", false, false, true}},
      {"ctrl+bracketleft", {"BracketLeft", true}},
      {"ctrl+bracketright", {"BracketRight", true}},
      {"ctrl+comma", {"Comma", true}},
      {"ctrl+period", {"Period", true}},
      {"ctrl+slash", {"Slash", true}},
      {"ctrl+shift+equal", {"Equal", true, true}},
      {"ctrl+Tab", {"Tab", true}},
      {"ctrl+Next", {"PageDown", true}},
      {"alt+a", {"KeyA", false, false, true}},
      {"a", {"KeyA"}},
      {"ctrl+f", {"KeyF", true}},
  };

  out(action::Open{site_->url("static.html")});
  lay_pane(40, 40, 400, 300, true);
  auto [ox, oy] = app_origin();
  ASSERT_TRUE(window_at({ox + 40, oy + 40, 400, 300}));
  const auto tab = *registry().browser_for_session(session_);
  ASSERT_TRUE(eventually([&] { return nolm_world_context(tab) != 0; }));

  // An agent's press before: the world takes the user's keys again after it.
  out(action::Press{"Ctrl+t"});
  // What the page itself gets: every key-down the world let through, but
  // the modifiers' own.
  out(
      action::Eval{"window.__keys = []; addEventListener('keydown', (e) => { if "
                   "(!/^(Control|Shift|Alt|Meta)/.test(e.code)) __keys.push([e.code, e.ctrlKey, "
                   "e.shiftKey, e.altKey, e.isTrusted]); }, true); true"});
  auto page_keys = [&] {
    auto answer = runtime::block_on(automation().devtools_send(
        tab, "Runtime.evaluate", {{"expression", "__keys"}, {"returnByValue", true}}));
    return answer ? answer->value("result", json::object()).value("value", json::array())
                  : json::array();
  };
  std::mutex lock;
  std::vector<std::string> acted;  // guarded by lock
  auto note = [&](std::string what) {
    std::lock_guard guard(lock);
    acted.push_back(std::move(what));
  };
  // The recorders go with the test, before what they write to.
  struct Restore {
    ~Restore() { install_tab_control(TabControl{}); }
  } restore;
  install_tab_control(TabControl{
      [&](std::int32_t, bool ignore_cache) { note(ignore_cache ? "hard reload" : "reload"); },
      [&](std::int32_t, double level) { note("zoom " + std::to_string(std::lround(level))); },
      [&](std::int32_t) { note("devtools"); }});
  events::EventCapture capture;
  auto forwarded = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.name != "cef_key") continue;
      const json p = json::parse(e.payload);
      out.push_back(
          "cef_key " + p.value("key", "") + " " + p.value("code", "") +
          (p.value("shift", false) ? " shift" : "") + (p.value("alt", false) ? " alt" : "") +
          (p.value("ctrl", false) ? " ctrl" : "") + (p.value("accel", false) ? " accel" : ""));
    }
    return out;
  };
  // Every outcome so far, the page's, the acts' and the forwarded ones.
  auto outcomes = [&] {
    std::vector<std::string> out;
    for (const auto& k : page_keys())
      out.push_back(std::string("page ") + k[0].get<std::string>() +
                    (k[1].get<bool>() ? " ctrl" : "") + (k[2].get<bool>() ? " shift" : "") +
                    (k[3].get<bool>() ? " alt" : "") + (k[4].get<bool>() ? "" : " untrusted"));
    {
      std::lock_guard guard(lock);
      out.insert(out.end(), acted.begin(), acted.end());
    }
    auto sent = forwarded();
    out.insert(out.end(), sent.begin(), sent.end());
    return out;
  };
  auto expected = [](const PanePress& p, double& zoom) {
    const PaneKey key = decide_pane_key(p, true);
    switch (key.action) {
      case PaneKeyAction::pass:
        return "page " + p.code + (p.ctrl ? " ctrl" : "") + (p.shift ? " shift" : "") +
               (p.alt ? " alt" : "");
      case PaneKeyAction::zoom_in:
      case PaneKeyAction::zoom_out:
      case PaneKeyAction::zoom_reset:
        zoom = zoom_step(zoom, key.action);
        return "zoom " + std::to_string(std::lround(zoom));
      case PaneKeyAction::reload:
        return std::string("reload");
      case PaneKeyAction::reload_ignore_cache:
        return std::string("hard reload");
      case PaneKeyAction::devtools:
        return std::string("devtools");
      case PaneKeyAction::forward:
        return "cef_key " + key.key + " " + key.code + (p.shift ? " shift" : "") +
               (p.alt ? " alt" : "") + (p.ctrl ? " accel" : "");
    }
    return std::string("?");
  };

  // The keyboard goes to the focused window: the tab's, as the pane's
  // activation gives it.
  ASSERT_TRUE(pane_activate(session_, tab));
  ASSERT_TRUE(eventually([&] { return chromium_driver()->session_has_focus(session_); }));
  auto type = [&](const char* keys) {
    auto typed = runtime::run_capture({"xdotool", "key", keys}, runtime::Environment::current());
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_EQ(typed->status.code, 0) << keys << ": " << typed->stdout_text;
  };
  double zoom = 0;
  std::vector<std::string> before;
  for (const auto& p : presses) {
    const std::string want = expected(p.press, zoom);
    type(p.keys);
    std::vector<std::string> now;
    ASSERT_TRUE(eventually([&] { return (now = outcomes()).size() > before.size(); }))
        << p.keys << " reached nothing; wanted " << want;
    // Each channel only grows: what is new is the press's.
    std::vector<std::string> fresh = now;
    for (const auto& old : before)
      if (auto it = std::find(fresh.begin(), fresh.end(), old); it != fresh.end()) fresh.erase(it);
    EXPECT_EQ(fresh, std::vector<std::string>{want}) << p.keys;
    before = std::move(now);
  }
}

}  // namespace
}  // namespace nolm::embedded_browser

#include "base/base64.h"
#include "desktop/commands/bodies.h"

namespace nolm::embedded_browser {
namespace {

// The pane's own picture of its tab, as the page asks for it.
TEST_F(RealEmbeddedChromium, ThePanesSnapshotIsAPictureOfTheSessionsTab) {
  out(action::Open{site_->url("full.html")});
  const auto tab = *registry().browser_for_session(session_);
  auto picture = runtime::block_on(desktop_commands::browser_snapshot({session_, std::nullopt}));
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_TRUE(picture->is_string());
  const std::string text = picture->get<std::string>();
  const std::string head = "data:image/jpeg;base64,";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 40);
  auto jpeg = base64_decode(std::string_view(text).substr(head.size()));
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
  // The same tab by id; another session's tab is none of this one's.
  EXPECT_TRUE(runtime::block_on(desktop_commands::browser_snapshot({session_, tab})));
  auto other = runtime::block_on(
      desktop_commands::browser_snapshot({"0190c0de-cccc-7ccc-8ccc-999999999999", tab}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), json("no tab is open"));
  // The automation's screenshot lock held past 300 ms (an agent's shot or
  // viewport change under way): no picture, and nothing sent to the tab.
  std::optional<runtime::AsyncMutex::Guard> held;
  ASSERT_TRUE(eventually([&] { return (held = automation().try_hold_capture()).has_value(); }));
  auto busy = runtime::block_on(desktop_commands::browser_snapshot({session_, std::nullopt}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), json("a screenshot is in progress"));
  held.reset();
  EXPECT_TRUE(runtime::block_on(desktop_commands::browser_snapshot({session_, std::nullopt})));
}

// The tab's colour is the page's background, again after the page changes
// its theme; a page's own line with the program's prefix changes nothing.
TEST_F(RealEmbeddedChromium, TheTabsColourFollowsThePagesTheme) {
  out(action::Open{site_->url("static.html")});
  auto colour = [&] {
    auto tabs = registry().session_tabs(session_);
    return tabs.empty() ? std::string() : tabs[0].background.value_or("");
  };
  ASSERT_TRUE(eventually([&] { return colour() == "rgb(255, 255, 255)"; })) << colour();
  out(
      action::Eval{"document.documentElement.setAttribute('data-theme', 'dark'); "
                   "document.documentElement.style.background = 'rgb(10, 20, 30)'; true"});
  ASSERT_TRUE(eventually([&] { return colour() == "rgb(10, 20, 30)"; })) << colour();
  out(action::Eval{"console.log('__nolm_bg__[1,2,3]'); console.log('after'); true"});
  ASSERT_TRUE(
      eventually([&] { return out(action::Console{}).find("after") != std::string::npos; }));
  EXPECT_EQ(colour(), "rgb(10, 20, 30)");
}

}  // namespace
}  // namespace nolm::embedded_browser
