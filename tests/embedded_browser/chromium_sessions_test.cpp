// A session's Chromium as a stand-in on the DevTools pipe: what the app
// makes of the window that Chromium opens with itself, and where that
// window's page saves before the app has said anything on the pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "embedded_browser/chromium_sessions.h"
#include "embedded_browser/driver.h"
#include "embedded_browser/registry.h"
#include "embedded_browser/settings.h"
#include "support/eventually.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "task_thread.h"

namespace nolm::embedded_browser {
namespace {

using testing::eventually;

class ChromiumStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().clear_for_tests();
    reset_main_thread_handle_for_tests(main_);
    EmbeddedSettings s;
    s.executable = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_chromium.py";
    s.close_wait = std::chrono::seconds(5);
    set_embedded_settings(s);
    install_chromium_driver(make_chromium_sessions());
  }
  void TearDown() override {
    close_all_chromium();
    install_chromium_driver(nullptr);
    set_embedded_settings({});
    reset_main_thread_handle_for_tests(nullptr);
    registry().clear_for_tests();
  }

  testing::TempDir dir_;
  testing::ScopedEnv home_{"NOLM_HOME", dir_.path().c_str()};
  testing::ScopedEnv app_window_{"FAKE_APP_WINDOW", "1"};
  testing::ScopedEnv log_{"FAKE_LOG", (dir_.path() / "fake.log").c_str()};
  std::shared_ptr<testing_support::TaskThread> main_ =
      std::make_shared<testing_support::TaskThread>();
};

// The first window can finish loading before the app attaches to it (a
// loaded machine, a small page): no load event comes for it, so its
// document tells. One still loading, or still on its first empty document,
// sends its events in time.
TEST_F(ChromiumStandIn, TheFirstWindowLoadedBeforeItWasAttachedIsNotLoading) {
  struct Case {
    const char* loaded;
    bool loading;
  };
  const Case cases[] = {{"true", false}, {"false", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaded);
    testing::ScopedEnv state("FAKE_LOADED", c.loaded);
    const std::string session = "0190c0de-dddd-7ddd-8ddd-00000000000" + std::to_string(++n);
    ASSERT_TRUE(
        chromium_driver()->open_window(session, "http://127.0.0.1:9/a.html", std::nullopt, true));
    std::optional<std::int32_t> tab;
    ASSERT_TRUE(
        eventually([&] { return (tab = registry().browser_for_session(session)).has_value(); }));
    // Asked after the page's events were turned on, and answered.
    ASSERT_TRUE(eventually([&] {
      auto log = testing::read_file(dir_.path() / "fake.log");
      auto enabled = log.find("Page.enable");
      return enabled != std::string::npos &&
             log.find("Runtime.evaluate {\"expression\":\"document.readyState", enabled) !=
                 std::string::npos;
    }));
    if (c.loading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong end
      EXPECT_TRUE(registry().tab_state(*tab)->loading);
    } else {
      EXPECT_TRUE(eventually([&] { return !registry().tab_state(*tab)->loading; }));
      // Read before it stopped loading, so a caller that waited for the load has it.
      EXPECT_EQ(registry().tab_state(*tab)->title, "Loaded page");
    }
    EXPECT_EQ(registry().tab_state(*tab)->url, "http://127.0.0.1:9/a.html");
  }
}

// A Chromium that answers its set-up with null, or with bytes that are no
// answer, has no tab to show: the start fails, and the log says why.
TEST_F(ChromiumStandIn, ASetUpAnsweredWithNullOrGarbageFailsAndIsLogged) {
  struct Case {
    const char* setup;
    const char* logged;
  };
  const Case cases[] = {
      {"null", "could not start: Browser.getVersion was answered with null"},
      {"garbage", "could not start: Browser.getVersion got no answer in 1 s"},
  };
  EmbeddedSettings s = embedded_settings();
  s.setup_wait = std::chrono::seconds(1);
  set_embedded_settings(s);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    testing::ScopedEnv setup("FAKE_SETUP", c.setup);
    const std::string session = "0190c0de-eeee-7eee-8eee-00000000000" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    auto opened =
        chromium_driver()->open_window(session, "http://127.0.0.1:9/a.html", std::nullopt, true);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Chromium could not start");
    EXPECT_NE(said.find("[browser] Chromium for " + session + " " + c.logged), std::string::npos)
        << said;
    EXPECT_FALSE(registry().browser_for_session(session).has_value());
  }
}

// A program that cannot be started answers the plain text; the cause goes
// to the log.
TEST_F(ChromiumStandIn, AChromiumThatCannotBeStartedAnswersThePlainText) {
  const auto program = dir_.path() / "not-a-program";
  testing::write_file(program, std::string("\x7f\x01garbage", 9));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EmbeddedSettings s = embedded_settings();
  s.executable = program.string();
  set_embedded_settings(s);
  const std::string session = "0190c0de-eeee-7eee-8eee-0000000000aa";
  ::testing::internal::CaptureStderr();
  auto opened = chromium_driver()->open_window(session, "about:blank", std::nullopt, true);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Chromium could not start");
  EXPECT_NE(said.find("[browser] Chromium for " + session + " could not start: "),
            std::string::npos)
      << said;
}

// The first window's page runs as the browser starts: only the profile can
// tell it where to save by then.
TEST_F(ChromiumStandIn, TheFirstWindowSavesIntoTheSessionsFolderBeforeThePipeIsRead) {
  testing::TempDir user;
  testing::ScopedEnv user_home("HOME", user.path().c_str());
  testing::ScopedEnv saves("FAKE_SAVE_AT_START", "early.txt");
  const std::string session = "0190c0de-dddd-7ddd-8ddd-0000000000a1";
  ASSERT_TRUE(
      chromium_driver()->open_window(session, "http://127.0.0.1:9/saves.html", std::nullopt, true));
  const auto folder = dir_.path() / "browser" / "downloads" / session;
  EXPECT_EQ(testing::read_file(folder / "early.txt"), "saved at start");
  EXPECT_FALSE(std::filesystem::exists(user.path() / "Downloads"));
}

}  // namespace
}  // namespace nolm::embedded_browser
