// The pane's commands and the page's console lines against the process's
// registry, with a main thread that runs tasks at once and a stand-in
// Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "embedded_browser/automation.h"
#include "embedded_browser/pane_commands.h"
#include "embedded_browser/picker.h"
#include "embedded_browser/runtime_status.h"
#include "embedded_browser/session_browser.h"
#include "embedded_browser/settings.h"
#include "embedded_browser/sweep.h"
#include "embedded_browser/tab_control.h"
#include "embedded_fixture.h"
#include "runtime/runtime.h"
#include "support/eventually.h"

namespace nolm::embedded_browser {
namespace {

namespace fs = std::filesystem;
using testing_support::add_live_tab;
using testing_support::FakeDriver;
using testing_support::InlineThread;

// Two session ids that differ in their last digit. They also name the sessions' folders under
// "browser".
constexpr const char* kPaneA = "0190c0de-bbbb-7bbb-8ccc-00000000000a";
constexpr const char* kPaneB = "0190c0de-bbbb-7bbb-8ccc-00000000000b";

// Puts the process-wide registry, main thread and driver into a known state before each test and
// takes them down after it. The client origin, the pane's layout and the pins are process-wide too
// but not reset here, so a test that sets them clears them itself.
class PaneTest : public ::testing::Test {
 protected:
  PaneTest() {
    registry().clear_for_tests();
    reset_main_thread_handle_for_tests(std::make_shared<InlineThread>());
    install_chromium_driver(driver);
  }
  ~PaneTest() override {
    install_chromium_driver(nullptr);
    reset_main_thread_handle_for_tests(nullptr);
    registry().clear_for_tests();
    set_embedded_settings({});
  }
  // The capture keeps what it has answered, so this is the whole list since it was made, not what
  // came since the last call.
  std::vector<std::string> names(const events::EventCapture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) out.push_back(e.name);
    return out;
  }

  // Declared before home, whose value is this folder's path.
  testing::TempDir dir;
  testing::ScopedEnv home{"NOLM_HOME", dir.path().c_str()};
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
};

TEST_F(PaneTest, WithoutTheAppEveryPostedCommandIsRefused) {
  // No main thread means no app window: each command has to say so itself, since there is nobody
  // to run its task.
  reset_main_thread_handle_for_tests(nullptr);
  const std::string refused(kNotInThisBuild);
  EXPECT_EQ(pane_nav(kPaneA, "back", std::nullopt).error(), refused);
  EXPECT_EQ(pane_close(kPaneA, 1).error(), refused);
  EXPECT_EQ(pane_activate(kPaneA, 1).error(), refused);
  EXPECT_EQ(pane_devtools(kPaneA, std::nullopt).error(), refused);
  EXPECT_EQ(open_in_pane(kPaneA, "https://a.test/", true, std::nullopt).error(), refused);
  EXPECT_EQ(pane_pick(kPaneA, true).error(), refused);
  EXPECT_EQ(refresh_browser_layout().error(), refused);
  shot_ready(ready_shot() + 1);  // never fails
  // The driver is still installed, so an empty record shows that the commands stopped before it.
  EXPECT_TRUE(driver->taken().empty());
}

TEST_F(PaneTest, CommandsPickTheirTabAndLeaveOtherSessionsAlone) {
  // Each tab is added as the active one, so a2 ends up as the session's current tab and is what a
  // command without a tab acts on.
  const auto a1 = add_live_tab(registry(), kPaneA, "https://a.test/1");
  const auto a2 = add_live_tab(registry(), kPaneA, "https://a.test/2");
  const auto b1 = add_live_tab(registry(), kPaneB, "https://b.test/1");
  ASSERT_TRUE(pane_nav(kPaneA, "back", std::nullopt));
  // The word is handed on as it is, without a check against a list.
  ASSERT_TRUE(pane_nav(kPaneA, "whatever", a1));
  ASSERT_TRUE(pane_nav(kPaneA, "stop", b1));  // another session's tab: nothing
  ASSERT_TRUE(pane_devtools(kPaneA, std::nullopt));
  // A tab of another session is passed over and success is answered, so b1 leaves no line in the
  // list below.
  ASSERT_TRUE(pane_close(kPaneA, b1));
  // With no new tab asked for and none named, the address goes to the current tab, a2, as a
  // navigation.
  ASSERT_TRUE(open_in_pane(kPaneA, "https://a.test/3", false, std::nullopt));
  // b1 belongs to the other session, so it is not navigated; the address gets a new tab in this
  // one.
  ASSERT_TRUE(open_in_pane(kPaneA, "https://a.test/4", false, b1));
  // Asking for a new tab wins over the tab that is named.
  ASSERT_TRUE(open_in_pane(kPaneA, "https://a.test/5", true, a2));
  EXPECT_EQ(driver->taken(),
            (std::vector<std::string>{
                "history " + std::to_string(a2) + " back",
                "history " + std::to_string(a1) + " whatever",
                "devtools " + std::to_string(a2),
                "send " + std::to_string(a2) + R"( Page.navigate {"url":"https://a.test/3"})",
                std::string("open ") + kPaneA + " https://a.test/4 activate",
                std::string("open ") + kPaneA + " https://a.test/5 activate",
            }));
  // The address shows at once, loading.
  auto tabs = registry().session_tabs(kPaneA);
  // The registry is updated by the command itself: the driver here only writes the navigation down
  // and no page event ever comes.
  EXPECT_EQ(tabs[1].url, "https://a.test/3");
  EXPECT_TRUE(tabs[1].loading);

  ASSERT_TRUE(pane_activate(kPaneA, a1));
  EXPECT_EQ(registry().browser_for_session(kPaneA), a1);
  EXPECT_EQ(driver->taken(), (std::vector<std::string>{"focus " + std::to_string(a1)}));
  // Another session's tab cannot become this session's current one; the choice made before stays.
  ASSERT_TRUE(pane_activate(kPaneA, b1));
  EXPECT_EQ(registry().browser_for_session(kPaneA), a1);
}

TEST_F(PaneTest, ARefusedOpenIsTheCommandsErrorAndADiscardedTabClosesAtOnce) {
  driver->refuse = true;
  // The driver's own text reaches the caller unchanged.
  EXPECT_EQ(open_in_pane(kPaneA, "https://a.test/", true, std::nullopt).error(),
            "could not create the browser");
  // No driver at all is a different case from one that refuses, with its own text.
  install_chromium_driver(nullptr);
  EXPECT_EQ(open_in_pane(kPaneA, "https://a.test/", true, std::nullopt).error(), kChromiumAbsent);
  install_chromium_driver(driver);
  driver->refuse = false;

  fs::create_directories(dir.path() / "browser" / kPaneB);
  // A saved strip for a session the registry has not seen yet. Asking for the session's tabs reads
  // it, and the two tabs come back without a target.
  testing::write_file(dir.path() / "browser" / kPaneB / kStripFile,
                      R"({"tabs":[{"url":"https://1.test/"},{"url":"https://2.test/"}]})");
  auto tabs = registry().session_tabs(kPaneB);
  ASSERT_EQ(tabs.size(), 2u);
  driver->taken();
  // There is no target whose end could be waited for, so the registry drops the tab within the
  // command.
  ASSERT_TRUE(pane_close(kPaneB, tabs[0].id));
  EXPECT_EQ(registry().session_tabs(kPaneB).size(), 1u);
  EXPECT_TRUE(driver->taken().empty()) << "no Chromium for a tab that has none";
  // A live tab waits for its target's end.
  const auto live = add_live_tab(registry(), kPaneB, "https://3.test/");
  ASSERT_TRUE(pane_close(kPaneB, live));
  EXPECT_EQ(driver->taken(), (std::vector<std::string>{"close " + std::to_string(live)}));
  // One saved tab and the live one: the close was only asked for, and the live tab leaves when its
  // target ends, which nothing reports here.
  EXPECT_EQ(registry().session_tabs(kPaneB).size(), 2u);
}

TEST_F(PaneTest, MovingTellsThePageAndAnswersTheList) {
  events::EventCapture capture;
  const auto a1 = add_live_tab(registry(), kPaneA, "a1");
  const auto a2 = add_live_tab(registry(), kPaneA, "a2");
  // From a1, a2 to a2, a1. The answer is the list after the move, the same that pane_tabs gives.
  auto moved = pane_move(kPaneA, a2, 0);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0]["id"], a2);
  EXPECT_EQ(moved[1]["id"], a1);
  EXPECT_EQ(pane_tabs(kPaneA), moved);
  EXPECT_EQ(names(capture), (std::vector<std::string>{"browser_tabs"}));
  // A drop that moves nothing (the only place, an unknown tab) is told too.
  EXPECT_EQ(pane_move(kPaneA, a2, 0), moved);
  // Tab 999 does not exist: the order stays, the list is answered and the event is sent all the
  // same.
  EXPECT_EQ(pane_move(kPaneA, 999, 0), moved);
  EXPECT_EQ(names(capture), (std::vector<std::string>(3, "browser_tabs")));
}

// A main thread that takes a task and lets it go without running it.
class DroppingThread : public MainThread {
 public:
  // Clearing the task destroys its captures before post returns, while the answer is still
  // success. Whoever waits for the task can learn of it only through that destruction.
  Result<> post(std::function<void()> task) override {
    task = nullptr;
    return {};
  }
};

TEST_F(PaneTest, AnOpenWhoseTaskIsDroppedIsNotAnswered) {
  reset_main_thread_handle_for_tests(std::make_shared<DroppingThread>());
  auto settings = embedded_settings();
  // Far above the 30 seconds allowed below, so an answer that merely came from the wait running
  // out would fail the test.
  settings.open_wait = std::chrono::seconds(60);
  set_embedded_settings(settings);
  const auto start = std::chrono::steady_clock::now();
  auto opened = open_in_pane(kPaneA, "https://a.test/", true, std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "Chromium did not answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "answered when the task went, not at the limit";
}

TEST_F(PaneTest, OnlyTheProgramsWorldMayPickOrColour) {
  events::EventCapture capture;
  const auto tab = add_live_tab(registry(), kPaneA, "https://a.test/");
  // A complete pick report. The x is a whole number here, to see how it is written in the event
  // further down.
  const std::string pick =
      std::string(kPickPrefix) +
      R"({"url":"u","title":"t","selector":"div#x","tag":"div","text":"","attrs":{"id":"x"},"rect":{"x":12,"y":1.5,"width":3,"height":4},"styles":{"color":"c","background":"b","font":"f"}})";
  // Not picking: dropped, though from the program's world.
  EXPECT_TRUE(handle_console_message(tab, ConsoleWorld::nolm, false, pick));
  // Picking has to be on for the tab before a report counts; the same line was swallowed without
  // effect a moment ago.
  ASSERT_TRUE(pane_pick(kPaneA, true));
  EXPECT_TRUE(is_picking(tab));
  // The page forging the line only fills the console buffer.
  EXPECT_FALSE(handle_console_message(tab, ConsoleWorld::page, false, pick));
  EXPECT_FALSE(handle_console_message(tab, ConsoleWorld::page, false,
                                      std::string(kBackgroundPrefix) + "[1,2,3]"));
  EXPECT_TRUE(names(capture).empty());
  // Only the page's two lines: what comes from the program's world is never shown as console
  // output.
  EXPECT_EQ(automation().console_messages(tab).size(), 2u);
  EXPECT_FALSE(registry().session_tabs(kPaneA)[0].background);

  EXPECT_TRUE(handle_console_message(tab, ConsoleWorld::nolm, false, pick));
  // One accepted report ends the pick, so a second one would be dropped like the first.
  EXPECT_FALSE(is_picking(tab));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "browser_pick");
  // Coordinates are carried as floating-point numbers, so the 12 that came in goes out as 12.0.
  EXPECT_NE(events[0].payload.find(R"("x":12.0)"), std::string::npos) << events[0].payload;

  // A channel above 255, too few numbers, too many, and no JSON. Each is taken off the console, as
  // it has the program's prefix, but sets no colour.
  for (const char* bad : {"[256,0,0]", "[1,2]", "[1,2,3,4]", "x"})
    EXPECT_TRUE(handle_console_message(tab, ConsoleWorld::nolm, false,
                                       std::string(kBackgroundPrefix) + bad));
  EXPECT_FALSE(registry().session_tabs(kPaneA)[0].background);
  EXPECT_TRUE(handle_console_message(tab, ConsoleWorld::nolm, false,
                                     std::string(kBackgroundPrefix) + "[18,18,18]"));
  EXPECT_EQ(registry().session_tabs(kPaneA)[0].background, "rgb(18, 18, 18)");

  // A load ends a running pick once.
  ASSERT_TRUE(pane_pick(kPaneA, true));
  capture.events();
  end_pick(tab);
  end_pick(tab);
  // The capture still holds the pick from above, so two are due in all: that one, and the one with
  // no element from the first end_pick. The second end_pick finds nothing running and sends
  // nothing.
  int picks = 0;
  for (const auto& e : capture.events()) {
    if (e.name != "browser_pick") continue;
    ++picks;
    if (picks == 2) {
      EXPECT_NE(e.payload.find(R"("element":null)"), std::string::npos);
    }
  }
  EXPECT_EQ(picks, 2);
}

TEST_F(PaneTest, KeysFromTheWorldActOrReachThePage) {
  events::EventCapture capture;
  // The handlers below write here through references, so they are taken out again before this goes
  // out of scope.
  std::vector<std::string> acted;
  install_tab_control(
      {[&](std::int32_t, bool hard) { acted.push_back(hard ? "hard" : "reload"); },
       [&](std::int32_t, double level) { acted.push_back("zoom " + std::to_string(int(level))); },
       [&](std::int32_t) { acted.push_back("devtools"); }});
  const auto tab = add_live_tab(registry(), kPaneA, "https://a.test/");
  for (const char* report :
       {R"({"code":"Equal","ctrl":true})", R"({"code":"Equal","ctrl":true})",
        R"({"code":"KeyR","ctrl":true,"shift":true})", R"({"code":"KeyI","ctrl":true,"alt":true})",
        R"({"code":"KeyT","ctrl":true})", R"({"code":"KeyC","ctrl":true})"})
    EXPECT_TRUE(
        handle_console_message(tab, ConsoleWorld::nolm, false, std::string(kKeyPrefix) + report));
  // A page's own line never presses anything.
  handle_console_message(tab, ConsoleWorld::page, false,
                         std::string(kKeyPrefix) + R"({"code":"KeyR","ctrl":true})");
  install_tab_control({});
  // Neither the C nor the page's own KeyR line has left a trace: four actions, no "reload".
  EXPECT_EQ(acted, (std::vector<std::string>{"zoom 1", "zoom 2", "hard", "devtools"}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "cef_key");
  // The control key is reported as "accel", and "ctrl" itself is false although the report had it
  // set. The key's name is worked out from its code.
  EXPECT_EQ(events[0].payload,
            R"({"key":"t","code":"KeyT","shift":false,"alt":false,"ctrl":false,"accel":true})");
}

TEST_F(PaneTest, AClosedSessionsFolderGoesAfterItsLastTab) {
  set_embedded_settings([] {
    EmbeddedSettings s;
    // Short, so the wait for the folder's removal below stays short.
    s.purge_delay = std::chrono::milliseconds(50);
    return s;
  }());
  const fs::path folder = dir.path() / "browser" / kPaneA;
  fs::create_directories(folder);
  const auto a1 = add_live_tab(registry(), kPaneA, "https://a.test/");
  // Only asks the live tab to close; the folder has to outlast it, since a profile in use cannot
  // go yet.
  close_session_browser(kPaneA);
  EXPECT_EQ(driver->taken(), (std::vector<std::string>{"close " + std::to_string(a1)}));
  EXPECT_TRUE(fs::exists(folder));
  registry().forget_target(a1);
  after_tab_closed(kPaneA);
  // The removal runs after the delay and not within the call, so the test polls for it.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(folder); }));
  EXPECT_FALSE(profile_removal_pending(kPaneA));
}

TEST_F(PaneTest, TheLayoutPassShowsThePanesTabAndPinsAndHidesTheRest) {
  const auto a1 = add_live_tab(registry(), kPaneA, "a1");
  const auto a2 = add_live_tab(registry(), kPaneA, "a2");
  const auto b1 = add_live_tab(registry(), kPaneB, "b1");
  // The client area starts at 200,100 and one unit is two pixels on the screen.
  install_client_origin([] { return std::optional<ClientOrigin>(ClientOrigin{200, 100, 2.0}); });
  // Throws away the placements made so far, so the lists below hold one pass each.
  driver->placed();
  set_pane_layout(PaneLayout{kPaneA, 0, 0, 300, 200, true});
  // The second pin names a tab that does not exist; it must not produce a placement.
  set_pinned_panes({PanePlacement{b1, 10, 20, 50, 40}, PanePlacement{999, 0, 0, 1, 1}});
  // The pin at 10,20 is counted from the client area: (200 + 10) x 2 is 420, (100 + 20) x 2 is
  // 240, and 50 x 40 becomes 100 x 80. a1 is not the pane's current tab and has no pin, so it is
  // hidden.
  ASSERT_TRUE(refresh_browser_layout());
  // At scale 2 the client point 200,100 is 400,200 on the root.
  EXPECT_EQ(driver->placed(),
            (std::vector<std::string>{"place " + std::to_string(a1) + " hidden",
                                      "place " + std::to_string(a2) + " 400,200 600x400",
                                      "place " + std::to_string(b1) + " 420,240 100x80"}));
  // A hidden pane keeps its layout; its tabs, shown a moment ago, stay
  // rendering off screen, the never shown one stays hidden.
  set_pane_layout(PaneLayout{kPaneA, 0, 0, 300, 200, false});
  // Without its pin b1 is no longer visible either, so it is parked like a2.
  set_pinned_panes({});
  ASSERT_TRUE(refresh_browser_layout());
  EXPECT_EQ(driver->placed(),
            (std::vector<std::string>{"place " + std::to_string(a1) + " hidden",
                                      "place " + std::to_string(a2) + " parked",
                                      "place " + std::to_string(b1) + " parked"}));
  // Both outlive the test in the process, and a later test would place its windows by them.
  install_client_origin(nullptr);
  set_pane_layout({});
}

// What a window takes: rounded with halves away from zero, kept to 32 bits,
// and 0 for what is not a number.
TEST(PanePixels, RoundedAndKeptTo32Bits) {
  struct Case {
    double value;
    int pixels;
  };
  // Halves go away from zero on both sides, 2.5 to 3 and -2.5 to -3. Values beyond 32 bits stop at
  // the nearest limit, infinity included; converting them directly would be undefined in C++, as
  // it would be for NaN, which gives 0.
  const Case cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4, 2},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(window_pixels(c.value), c.pixels) << c.value;
}

// A pin keeps its place in the list whether or not its tab lives now: the
// pane's own tab first, then every pin as the page gave it.
TEST_F(PaneTest, PlacementsAreThePanesTabThenEveryPin) {
  const auto a1 = add_live_tab(registry(), kPaneA, "a1");
  set_pane_layout(PaneLayout{kPaneA, 1, 2, 3, 4, true});
  set_pinned_panes({PanePlacement{999, 5, 6, 7, 8}});
  auto placed = pane_placements();
  // Tab 999 is listed although it does not live: this list is what the page asked for, and it is
  // the layout pass that leaves dead tabs out.
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].tab, a1);
  EXPECT_EQ(placed[0].width, 3);
  EXPECT_EQ(placed[1].tab, 999);
  EXPECT_EQ(placed[1].x, 5);
  // Hiding the pane takes away its own tab's place only; pins do not depend on it.
  set_pane_layout(PaneLayout{kPaneA, 1, 2, 3, 4, false});
  placed = pane_placements();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].tab, 999);
  set_pinned_panes({});
  set_pane_layout({});
}

TEST_F(PaneTest, TheLastFourShownTabsKeepRenderingAndOlderOnesHide) {
  std::vector<std::int32_t> tabs;
  for (int i = 0; i < 5; ++i) tabs.push_back(add_live_tab(registry(), kPaneA, "t"));
  set_pane_layout(PaneLayout{kPaneA, -10, 0, 0, 0, true});
  // Shows the five tabs one after the other, so tabs[0] is the one shown longest ago.
  for (auto tab : tabs) {
    registry().set_session_browser(kPaneA, tab);
    apply_browser_layout();
  }
  auto placed = driver->placed();
  ASSERT_GE(placed.size(), 5u);
  // Every pass adds its own lines; the last five are the final pass, one line for each tab.
  placed.erase(placed.begin(), placed.end() - 5);
  // A zero-sized pane still gets a 1 x 1 window, at its negative x.
  EXPECT_EQ(placed, (std::vector<std::string>{"place " + std::to_string(tabs[0]) + " hidden",
                                              "place " + std::to_string(tabs[1]) + " parked",
                                              "place " + std::to_string(tabs[2]) + " parked",
                                              "place " + std::to_string(tabs[3]) + " parked",
                                              "place " + std::to_string(tabs[4]) + " -10,0 1x1"}));
  // A pin on the pane's own tab places it once, at the pin.
  set_pinned_panes({PanePlacement{tabs[4], 5, 6, 7, 8}});
  apply_browser_layout();
  placed = driver->placed();
  EXPECT_EQ(std::count_if(placed.begin(), placed.end(),
                          [&](const std::string& l) {
                            // The space at the end keeps tab 1 from matching the line of tab 12.
                            return l.starts_with("place " + std::to_string(tabs[4]) + " ");
                          }),
            1);
  EXPECT_NE(
      std::find(placed.begin(), placed.end(), "place " + std::to_string(tabs[4]) + " 5,6 7x8"),
      placed.end());
  set_pinned_panes({});
  set_pane_layout({});
}

TEST_F(PaneTest, TheSweepClosesIdleTabsAndTheyReopenOnUse) {
  const auto shown = add_live_tab(registry(), kPaneA, "https://a.test/shown");
  // Added without being made current, so the pane goes on showing the other tab.
  const auto idle = add_live_tab(registry(), kPaneA, "https://a.test/idle", false);
  // Reports both pages as done loading, so that being shown is the only difference between the two
  // tabs.
  for (auto t : {shown, idle}) registry().note_loading_state(t, false, false, false);
  set_pane_layout(PaneLayout{kPaneA, 0, 0, 100, 100, true});
  // Two hours on: only the tab the pane does not show goes.
  sweep_idle_tabs_at(std::chrono::steady_clock::now() + std::chrono::hours(2));
  EXPECT_EQ(driver->taken(), (std::vector<std::string>{"close " + std::to_string(idle)}));
  // The sweep only asks for the close. When the target is gone the tab stays in the strip as
  // discarded, with its address, unlike one closed from the pane.
  registry().forget_target(idle);
  ASSERT_TRUE(registry().tab_is_discarded(idle));
  EXPECT_TRUE(registry().session_tabs(kPaneA)[1].discarded);
  reopen_tab(idle);
  // The reopen names the tab, so the new target takes over the old id, and it does not ask to be
  // made current.
  EXPECT_EQ(driver->taken(),
            (std::vector<std::string>{std::string("open ") + kPaneA + " https://a.test/idle tab " +
                                      std::to_string(idle)}));
  set_pane_layout({});
}

TEST_F(PaneTest, NoTabIsSweptWhileAScreenshotOrRecordingTakesFrames) {
  const auto idle = add_live_tab(registry(), kPaneA, "https://a.test/idle", false);
  registry().note_loading_state(idle, false, false, false);
  // The time is passed in, so the test needs no waiting and both sweeps see the same idle tab.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(2);
  {
    // Held until the end of this block. No pane shows the tab, so the capture is all that keeps it
    // from being swept.
    auto capture = automation().try_hold_capture();
    ASSERT_TRUE(capture);
    sweep_idle_tabs_at(later);
    EXPECT_TRUE(driver->taken().empty());
    // Not even marked: the sweep leaves the registry as well as Chromium alone.
    EXPECT_FALSE(registry().session_tabs(kPaneA)[0].discarded);
  }
  // Once the capture is over, the next sweep takes the tab.
  sweep_idle_tabs_at(later);
  EXPECT_EQ(driver->taken(), (std::vector<std::string>{"close " + std::to_string(idle)}));
}

// The stand-in Chromium, with what a reopen does and when a window was
// revealed and the first DevTools message sent.
class WakingDriver : public FakeDriver {
 public:
  // The call is recorded first, and the record's lock is free again when on_reopen runs, so the
  // callback may change the registry as a returning target would. An open without a tab is a new
  // window and does not run it.
  Result<> open_window(const std::string& session_id, const std::string& url,
                       std::optional<std::int32_t> tab, bool activate) override {
    auto done = FakeDriver::open_window(session_id, url, tab, activate);
    if (tab && on_reopen) on_reopen(*tab);
    return done;
  }
  // The times have a lock of their own, taken before the record's. Keep that order in every method
  // that needs both.
  bool reveal_window(std::int32_t tab) override {
    std::lock_guard guard(times);
    revealed_at = std::chrono::steady_clock::now();
    return FakeDriver::reveal_window(tab);
  }
  bool send_message(std::int32_t tab, const nlohmann::json& message) override {
    {
      std::lock_guard guard(times);
      // Keeps the first message only, while revealed_at holds the latest reveal.
      if (!messaged_at) messaged_at = std::chrono::steady_clock::now();
    }
    return FakeDriver::send_message(tab, message);
  }
  std::function<void(std::int32_t)> on_reopen;
  std::mutex times;
  std::optional<std::chrono::steady_clock::time_point> revealed_at, messaged_at;
};

// For actions on a tab that was discarded or has to be revealed first. The base class has
// installed its plain driver by the time this constructor runs, and it is replaced here.
class WakeTest : public PaneTest {
 protected:
  WakeTest() {
    install_chromium_driver(waking);
    auto limits = automation().limits();
    // One second also shows up in an error text that a test compares, so the two change together.
    limits.load_wait = std::chrono::seconds(1);
    limits.call_limit = std::chrono::milliseconds(300);
    automation().set_limits(limits);
    auto settings = embedded_settings();
    settings.wake_wait = std::chrono::milliseconds(500);
    set_embedded_settings(settings);
  }
  ~WakeTest() override {
    // The automation object is shared by the whole process, and the base class does not reset its
    // limits.
    automation().set_limits(saved_limits);
    set_pane_layout({});
  }
  // The session's only tab, swept while the pane shows another session.
  std::int32_t discarded_tab(const std::string& session) {
    const auto tab = add_live_tab(registry(), session, "https://a.test/idle");
    // Done loading and not shown by the pane: both are set up before the sweep, which then closes
    // the tab.
    registry().note_loading_state(tab, false, false, false);
    set_pane_layout(PaneLayout{kPaneB, 0, 0, 100, 100, true});
    sweep_idle_tabs_at(std::chrono::steady_clock::now() + std::chrono::hours(2));
    // Plays the target's end; until then the tab counts as live.
    registry().forget_target(tab);
    EXPECT_TRUE(registry().tab_is_discarded(tab));
    (void)waking->taken();
    return tab;
  }
  Result<browser::automation::BrowserAnswer> drive(const std::string& session,
                                                   browser::BrowserAction action) {
    return runtime::block_on(automation().drive_browser(session, std::move(action)));
  }

  // Read while the members are built, before the constructor's body puts the short limits in.
  browser::automation::Limits saved_limits = automation().limits();
  std::shared_ptr<WakingDriver> waking = std::make_shared<WakingDriver>();
};

TEST_F(WakeTest, ADiscardedTabIsReopenedAndLoadedOrEndsTheAction) {
  constexpr const char* kSession = "0190c0de-bbbb-7bbb-8ccc-0000000000c1";
  const browser::BrowserAction stop = browser::action::RecordStop{};
  struct Case {
    const char* what;
    std::function<void(std::int32_t)> reopen;
    std::function<std::string(std::int32_t)> error;
  };
  const std::vector<Case> cases = {
      {"the target comes back and keeps loading",
       [](std::int32_t tab) {
         BrowserEntry e;
         e.browser_id = tab;
         e.session_id = kSession;
         e.target_id = "T" + std::to_string(tab);
         e.devtools_session = "S" + std::to_string(tab);
         // The same tab id with a new target, and no report that loading has ended. The wake
         // succeeds and the wait for the page then runs out after the one second set above.
         registry().register_tab(e, false);
       },
       [](std::int32_t) { return std::string("the page is still loading after 1s"); }},
      {"the tab leaves the registry meanwhile",
       [](std::int32_t tab) { registry().remove_tab(kSession, tab); },
       [](std::int32_t tab) { return "tab " + std::to_string(tab) + " closed"; }},
      {"Chromium never brings it back", nullptr,
       [](std::int32_t) { return std::string("Chromium did not reopen the discarded tab"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a fresh discarded tab, whose id is needed for the text it expects.
    const auto tab = discarded_tab(kSession);
    // An empty function in the last case: the open is accepted, no target follows, and wake_wait
    // ends the action after 500 ms.
    waking->on_reopen = c.reopen;
    auto done = drive(kSession, stop);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error(tab));
    // The reopen has to come before anything else the action asks for.
    EXPECT_EQ(waking->taken().front(),
              std::string("open ") + kSession + " https://a.test/idle tab " + std::to_string(tab));
    waking->on_reopen = nullptr;
    // All cases use the same session, so a tab left over from one would become part of the next.
    registry().clear_for_tests();
  }
}

// An action that leaves the page does not wait for the page the woken tab
// came back with, which may never finish loading.
TEST_F(WakeTest, AnActionThatLeavesThePageSkipsTheWokenTabsLoad) {
  constexpr const char* kSession = "0190c0de-bbbb-7bbb-8ccc-0000000000c4";
  const auto tab = discarded_tab(kSession);
  // Brings the tab back but never says that its page has loaded. An action that waited for that
  // would fail before it reached the page.
  waking->on_reopen = [](std::int32_t reopened) {
    BrowserEntry e;
    e.browser_id = reopened;
    e.session_id = kSession;
    e.target_id = "T" + std::to_string(reopened);
    e.devtools_session = "S" + std::to_string(reopened);
    registry().register_tab(e, false);
  };
  // The reload reaches the page (its own wait for the new load may fail).
  (void)drive(kSession, browser::action::Reload{});
  const auto taken = waking->taken();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(),
            std::string("open ") + kSession + " https://a.test/idle tab " + std::to_string(tab));
  // The reload was passed on, which proves that the load of the woken page was not waited for.
  EXPECT_NE(std::find(taken.begin(), taken.end(), "history " + std::to_string(tab) + " reload"),
            taken.end());
  waking->on_reopen = nullptr;
}

TEST_F(WakeTest, AnInputActionWaitsAfterTheRevealWhateverItFound) {
  constexpr const char* kSession = "0190c0de-bbbb-7bbb-8ccc-0000000000c2";
  auto settings = embedded_settings();
  settings.reveal_settle = std::chrono::milliseconds(400);
  set_embedded_settings(settings);
  const auto tab = add_live_tab(registry(), kSession, "https://a.test/page");
  // The page counts as loaded, so the only wait before the first message is the one after the
  // reveal.
  registry().note_loading_state(tab, false, false, false);
  // No page answers: the hover fails once it reaches the page.
  (void)drive(kSession, browser::action::Hover{browser::locator::Target{"#x"}});
  // The driver writes these times under the same lock.
  std::lock_guard guard(waking->times);
  ASSERT_TRUE(waking->revealed_at && waking->messaged_at);
  EXPECT_GE(*waking->messaged_at - *waking->revealed_at, std::chrono::milliseconds(400));
}

TEST_F(WakeTest, AZoomWhoseTaskIsLetGoUnrunAnswersThatTheTabIsGone) {
  constexpr const char* kSession = "0190c0de-bbbb-7bbb-8ccc-0000000000c3";
  const auto tab = add_live_tab(registry(), kSession, "https://a.test/page");
  registry().note_loading_state(tab, false, false, false);
  // Put in after the tab is registered, so the tab is there and only the zoom's task is lost.
  reset_main_thread_handle_for_tests(std::make_shared<DroppingThread>());
  auto done = drive(kSession, browser::action::Zoom{150});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "that tab is gone");
}

TEST(ChromiumStatusTest, ReadyWithTheVersionOrAbsent) {
  // The version is picked out of the line the program prints; the name before it, the build text
  // and the newline are dropped.
  EXPECT_EQ(version_of("Chromium 156.0.8078.159 built on Debian GNU/Linux 12 (bookworm)\n"),
            "156.0.8078.159");
  // A path with no program is a normal answer, "absent", and not an error.
  EXPECT_EQ(chromium_status_json(check_chromium("/nonexistent/chromium")).dump(),
            R"({"state":"absent"})");
  testing::TempDir dir;
  const fs::path fake = dir.path() / "chromium";
  // A small script in Chromium's place: the check runs the program and reads the version from its
  // output.
  testing::write_file(fake, "#!/bin/sh\necho 'Chromium 1.2.3.4 built on Debian'\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto status = check_chromium(fake.string());
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.version, "1.2.3.4");
  // The size is that of the program file itself.
  EXPECT_EQ(status.size_bytes, fs::file_size(fake));
  // The event's text keeps "state" first, then the fields in their order.
  EXPECT_EQ(chromium_status_text(status), R"({"state":"ready","version":"1.2.3.4","sizeBytes":)" +
                                              std::to_string(fs::file_size(fake)) + "}");
  // A status nobody has filled in reads as absent, and then has no version or size.
  EXPECT_EQ(chromium_status_text(ChromiumStatus{}), R"({"state":"absent"})");
  // What an open that cannot start says.
  EXPECT_EQ(embedded_runtime_status_text(ChromiumStatus{}),
            "Chromium isn't installed here; install it with `sudo apt install chromium`");
  // When a Chromium is there the advice to install it would be wrong, so the text only says that
  // the start failed.
  EXPECT_EQ(embedded_runtime_status_text(status), "Chromium could not start");
}

}  // namespace
}  // namespace nolm::embedded_browser
