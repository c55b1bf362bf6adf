// The headless layer against Debian's Chromium on the test site (run inside a
// network namespace with only loopback; see CMakeLists.txt).

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>
#include <sstream>

#include "download/verified_download.h"
#include "headless/automation.h"
#include "headless/automation_hooks.h"
#include "headless/cdp.h"
#include "headless/chromium_runtime.h"
#include "headless/launch.h"
#include "headless/tab_ops.h"
#include "headless/tab_records.h"
#include "headless_fixture.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "real_chromium.h"
#include "runtime/child_process.h"
#include "zip_builder.h"

namespace nolm::headless {
namespace {

using namespace testing;

// Runs the headless layer against a real browser: cases open tabs on pages of a local site, act on
// them and compare the layer's tab records with what the pages did. Browser events reach those
// records some time after the call that caused them, so the helpers poll with eventually() instead
// of looking once. Calls that talk to the browser go through run(), which hands back their result.
// The site is a member, so its server is up before SetUp decides whether to skip.
class RealChromiumTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    if (!loopback_only()) GTEST_SKIP() << "runs as headless.loopback_only";
    HeadlessTest::SetUp();
  }

  // Returns before the page has loaded, so callers that need the page wait with loaded(). A
  // failure is recorded but not fatal, and gives tab 0.
  std::int32_t open(const std::string& id, const std::string& url) {
    auto tab = run(open_headless_tab(std::nullopt, id, url));
    EXPECT_TRUE(tab.has_value()) << tab.error();
    return tab.value_or(0);
  }

  // The title is checked too because a tab still showing its former page is not loading either,
  // and would pass at once after a navigation.
  bool loaded(std::int32_t tab, const std::string& title) {
    bool done = eventually([&] {
      auto info = tab_info(tab);
      return info && !info->loading && info->title == title;
    });
    if (auto info = tab_info(tab); !done && info)
      std::cerr << "tab " << tab << ": " << info->url << ", title \"" << info->title
                << "\", loading " << info->loading << "\n";
    return done;
  }

  // A failed evaluation gives a null value, which equals no expected text. It also fails the case
  // on the spot, even inside a poll that succeeds later.
  json eval(std::int32_t tab, std::string script) {
    auto value = run(automation().evaluate(tab, std::move(script)));
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(json());
  }

  bool has_line(std::int32_t tab, ConsoleLine line) {
    return eventually([&] {
      auto lines = console_lines(tab);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  TestSite site;
};

TEST_F(RealChromiumTest, PageEvents) {
  auto id = session();
  ::testing::internal::CaptureStderr();
  // The session's first tab brings its browser up, so stderr is captured around this call to catch
  // the warning checked below.
  auto console = open(id, site.url("console.html"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // Chromium refuses to run as root with its sandbox on, so only root is sure to take the path
  // without one.
  if (::geteuid() == 0) {
    EXPECT_TRUE(sandbox_unusable());
    EXPECT_NE(err.find("[headless] Chromium has no usable sandbox here; running it without one"),
              std::string::npos);
  }
  EXPECT_TRUE(has_line(console, {false, "1 a true"}));
  EXPECT_TRUE(has_line(console, {true, "bad thing"}));
  EXPECT_TRUE(eventually([&] {
    for (auto& line : console_lines(console))
      if (line.error && line.text.find("uncaught here") != std::string::npos) return true;
    return false;
  }));

  // Dialogs are accepted, a prompt with its default text.
  auto dialogs = open(id, site.url("dialogs.html"));
  ASSERT_TRUE(loaded(dialogs, "dialogs"));
  // A dialog blocks the page's script until it is answered; the timer lets this evaluation return
  // before ask() opens the first one.
  eval(dialogs, "setTimeout(ask, 0); true");
  ASSERT_TRUE(eventually([&] { return eval(dialogs, "document.title") == "true|bob|"; }))
      << eval(dialogs, "document.title") << " " << console_lines(dialogs).size();
  EXPECT_TRUE(has_line(dialogs, {false, "[alert] hi (accepted)"}));
  EXPECT_TRUE(has_line(dialogs, {false, "[confirm] sure? (accepted)"}));
  EXPECT_TRUE(has_line(dialogs, {false, "[prompt] name? (accepted)"}));

  // An iframe's navigation is no navigation of the tab.
  auto framed = open(id, site.url("frame.html"));
  ASSERT_TRUE(loaded(framed, "frame"));
  // Counted before the frame moves. The console line awaited next proves that the frame's page
  // ran, without which an unchanged count would show nothing.
  auto navigations = main_frame_navigations(framed);
  eval(framed, "move(); true");
  ASSERT_TRUE(has_line(framed, {false, "1 a true"}));  // the frame's page ran
  EXPECT_EQ(main_frame_navigations(framed), navigations);
  ASSERT_TRUE(run(navigate_tab(id, site.url("frame.html?again"), framed)).has_value());
  EXPECT_TRUE(eventually([&] { return main_frame_navigations(framed) > navigations; }));

  // A page another page opens becomes a tab of its own, and current.
  auto opener = open(id, site.url("popup.html"));
  ASSERT_TRUE(loaded(opener, "opener"));
  // Chromium blocks popups that no user action caused, so the script is sent as a raw command that
  // can carry the userGesture flag.
  json gesture = {{"expression", "pop(); true"}, {"userGesture", true}};
  ASSERT_TRUE(run(automation().devtools_send(opener, "Runtime.evaluate", gesture)).has_value());
  // Five tabs: console, dialogs, framed, opener and the popup, which is expected last in the list.
  ASSERT_TRUE(eventually([&] { return list_tabs(id).size() == 5; }));
  auto popup = list_tabs(id).back();
  EXPECT_TRUE(popup.active);
  ASSERT_TRUE(loaded(popup.id, "Form"));

  // A target Chromium destroys takes its tab along.
  ASSERT_TRUE(run(close_headless_tab(id, popup.id)).has_value());
  json close = {{"targetId", "gone"}};
  auto before = list_tabs(id).size();
  std::string target;
  {
    // The id is copied under the table's mutex, and the block releases it before run() waits on
    // the browser, so the records stay free for others meanwhile.
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (auto& r : table.records)
      if (r.id == framed) target = *r.target_id;
  }
  // Closed through Chromium and not through close_headless_tab, so the record can go only if the
  // layer follows the target's end.
  ASSERT_TRUE(run(cdp_call(id, "Target.closeTarget", {{"targetId", target}})).has_value());
  ASSERT_TRUE(eventually([&] { return list_tabs(id).size() == before - 1; }));
  EXPECT_FALSE(tab_info(framed).has_value());

  // After a loss every tab is discarded.
  auto pids = chromium_pids(home / "browser" / id);
  ASSERT_FALSE(pids.empty());
  // SIGKILL leaves the browser no chance to say goodbye; the layer has to notice the loss by
  // itself.
  for (int pid : pids) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !has_browser_link(id); }));
  // The tabs are marked once the loss is handled, just after the link goes.
  EXPECT_TRUE(eventually([&] {
    auto tabs = list_tabs(id);
    return std::ranges::all_of(tabs, [](const auto& tab) { return tab.discarded; });
  }));
  for (auto& tab : list_tabs(id)) EXPECT_TRUE(tab.discarded) << tab.id;
}

TEST_F(RealChromiumTest, Tabs) {
  auto id = session();
  auto tab = open(id, site.url("form.html"));
  ASSERT_TRUE(loaded(tab, "Form"));
  EXPECT_EQ(tab_info(tab)->url, site.url("form.html"));

  // Zoom is given in percent and set on the page as a factor: 125 becomes 1.25.
  ASSERT_TRUE(run(set_tab_zoom(tab, 125)).has_value());
  EXPECT_EQ(eval(tab, "document.documentElement.style.zoom"), "1.25");

  // Back on the first entry changes nothing; after a navigation it returns.
  ASSERT_TRUE(run(page_control("back", tab)).has_value());
  ASSERT_TRUE(run(navigate_tab(id, site.url("tall.html"), tab)).has_value());
  ASSERT_TRUE(loaded(tab, "tall"));
  ASSERT_TRUE(run(page_control("back", tab)).has_value());
  ASSERT_TRUE(loaded(tab, "Form"));

  auto slow = open(id, site.url("slow"));
  EXPECT_TRUE(tab_info(slow)->loading);
  ASSERT_TRUE(loaded(slow, "slow"));
  auto never = open(id, site.url("never"));
  std::this_thread::sleep_for(1500ms);  // time for a wrong end of the load
  EXPECT_TRUE(tab_info(never)->loading);

  // Closing the browser keeps the tabs; reopening one by id brings it back.
  take_browser_link(id);
  ASSERT_TRUE(eventually([&] { return !has_browser_link(id); }));
  detach_session_tabs(id);
  // Passing the old id asks for that same tab again, so the result must be this id and not a new
  // one.
  auto again = run(open_headless_tab(tab, id, site.url("form.html")));
  ASSERT_EQ(again, Result<std::int32_t>(tab));
  ASSERT_TRUE(loaded(tab, "Form"));
  EXPECT_EQ(tab_info(tab)->url, site.url("form.html"));
}

TEST_F(RealChromiumTest, ASessionsBrowserStartsFromAnInstalledBuild) {
  nolm::testing::TempDir storage;
  peers::HttpsFixture fixture(storage.path());
  http::set_extra_ca_file(fixture.certificate().native());
  // The served build is a script that runs the installed Chromium with the arguments it was given.
  // It needs mode 0755 to be executable.
  write_zip(storage / "build.zip",
            {{"chrome-headless-shell-linux64/chrome-headless-shell",
              "#!/bin/sh\nexec " + HeadlessSettings{}.executable + " \"$@\"\n", 0755}});
  std::string zip = nolm::testing::read_file(storage / "build.zip");
  fixture.answer("GET", "/cft/1.0.0.1/linux64/chrome-headless-shell-linux64.zip", {200, zip});
  download::Sha256 digest;
  digest.update(zip);
  // Digest and size are taken from the very bytes the fixture serves, so the download matches what
  // the settings announce.
  std::string hex = digest.hex();
  auto settings = headless_settings();
  // With no browser at this path, the tab can open only through the downloaded build.
  settings.executable = "/nonexistent/chromium";
  settings.build = HeadlessBuild{"linux64", "1.0.0.1", hex, zip.size()};
  settings.storage_base = fixture.url() + "/cft";
  set_headless_settings(settings);
  set_headless_status({});

  auto id = session();
  // The first open does not wait for the download but fails with its progress; the same request
  // succeeds once the status is ready.
  auto first = run(open_headless_tab(std::nullopt, id, site.url("form.html")));
  EXPECT_EQ(first, Result<std::int32_t>(
                       std::unexpected(std::string("Chromium is still downloading (0%)"))));
  ASSERT_TRUE(
      eventually([] { return headless_status().kind == HeadlessChromiumStatus::Kind::ready; }));
  auto tab = open(id, site.url("form.html"));
  EXPECT_TRUE(loaded(tab, "Form"));
  http::set_extra_ca_file("");
  set_headless_status({});
}

}  // namespace
}  // namespace nolm::headless
