// The tab registry: restoring strips, the current tab, moving, closing and
// the page's load state.
#include <gtest/gtest.h>

#include "embedded_browser/registry.h"
#include "embedded_fixture.h"

namespace nolm::embedded_browser {
namespace {

namespace fs = std::filesystem;
using testing_support::add_live_tab;
using testing_support::InlineThread;

// Two sessions, so a test can check that work on one leaves the other's tabs alone. Each id is
// also the name of the folder that holds the session's saved strip.
constexpr const char* kRegA = "0190c0de-aaaa-7bbb-8ccc-00000000000a";
constexpr const char* kRegB = "0190c0de-aaaa-7bbb-8ccc-00000000000b";

// Each test gets its own temp folder, a store rooted in it and a registry built on that store, so
// no strip or visit passes from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    fs::create_directories(dir.path() / kRegA);
    fs::create_directories(dir.path() / kRegB);
  }
  // The ids come in strip order, so comparing the whole vector checks the order and the number of
  // tabs at once.
  std::vector<std::int32_t> ids(std::string_view session) {
    std::vector<std::int32_t> out;
    for (const auto& t : registry.session_tabs(session)) out.push_back(t.id);
    return out;
  }
  // Writes the file past the store, so it must run before the registry first reads the session. A
  // strip saved later goes unseen until clear_for_tests().
  void save(const char* session, std::string text) {
    testing::write_file(dir.path() / session / kStripFile, text);
  }

  // The order of these three matters: the store looks up the folder and the registry is built on
  // the store. They are destroyed in reverse, so the folder outlives both.
  testing::TempDir dir;
  // With an hour of pause the background writer stays out of the way. A test that reads the files
  // calls flush_history() first.
  TabStore store{[this] { return dir.path(); }, std::chrono::hours(1)};
  BrowserRegistry registry{store};
};

TEST_F(RegistryTest, SavedStripsComeBackDiscardedWithTheirCurrentTab) {
  struct Case {
    std::string strip;
    std::size_t tabs;
    std::optional<std::size_t> current;  // position among the restored tabs
  };
  // A missing or out-of-range "active" falls back to the last tab: 7 with three tabs gives
  // position 2, and no "active" with two tabs gives position 1. A strip with no tabs has no
  // current tab, even if it names one.
  const Case cases[] = {
      {R"({"tabs":[{"url":"https://1.test/"},{"url":"https://2.test/"},{"url":"https://3.test/"}],"active":7})",
       3, 2},
      {R"({"tabs":[{"url":"https://1.test/"},{"url":"https://2.test/"}],"active":0})", 2, 0},
      {R"({"tabs":[{"url":"https://1.test/"},{"url":"https://2.test/"}]})", 2, 1},
      {R"({"tabs":[]})", 0, std::nullopt},
      {R"({"active":0})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A session's strip is restored once per run, so without this reset the later cases would
    // still see the tabs of the first.
    registry.clear_for_tests();
    save(kRegA, c.strip);
    auto tabs = registry.session_tabs(kRegA);
    // Must stop the test on a mismatch, because the expected position indexes into this vector
    // below.
    ASSERT_EQ(tabs.size(), c.tabs) << c.strip;
    for (const auto& t : tabs) EXPECT_TRUE(t.discarded);
    // The file holds no ids. They are given on restore, so the current tab can only be checked
    // against the id of the tab at the expected position.
    const auto current = registry.browser_for_session(kRegA);
    if (c.current) {
      ASSERT_TRUE(current) << c.strip;
      EXPECT_EQ(*current, tabs[*c.current].id) << c.strip;
      EXPECT_TRUE(tabs[*c.current].active);
    } else {
      EXPECT_FALSE(current) << c.strip;
    }
    // Once per run.
    EXPECT_EQ(registry.session_tabs(kRegA).size(), c.tabs);
  }
}

TEST_F(RegistryTest, TabInfoIsWrittenWithItsKeysInOrder) {
  const auto tab = add_live_tab(registry, kRegA, "https://a.test/");
  // Three colour channels go in and one CSS string comes out: 18, 18, 18 is written as "rgb(18,
  // 18, 18)".
  registry.set_background(tab, 18, 18, 18);
  // The whole string is compared, so a renamed, added or reordered key fails here. The id is given
  // at run time and has to be spliced in. The second literal needs its own delimiter, because the
  // text contains a closing bracket followed by a quote, which would end a plain raw string.
  // "loading" is true because no load end was noted.
  EXPECT_EQ(
      json::to_string(registry.session_tabs(kRegA)),
      R"([{"id":)" + std::to_string(tab) +
          R"x(,"url":"https://a.test/","title":"","favicon":"","loading":true,"active":true,"canGoBack":false,"canGoForward":false,"error":null,"discarded":false,"background":"rgb(18, 18, 18)"}])x");
}

TEST_F(RegistryTest, MovingKeepsOtherSessionsInPlace) {
  // The two sessions are interleaved on purpose (a1, b1, a2, a3, b2), so the neighbours of a tab
  // in creation order are often tabs of the other session.
  const auto a1 = add_live_tab(registry, kRegA, "a1");
  const auto b1 = add_live_tab(registry, kRegB, "b1");
  const auto a2 = add_live_tab(registry, kRegA, "a2");
  const auto a3 = add_live_tab(registry, kRegA, "a3");
  const auto b2 = add_live_tab(registry, kRegB, "b2");
  struct Case {
    std::int32_t id;
    std::uint64_t to;
    std::vector<std::int32_t> a;
  };
  // The cases build on each other, so their order matters. The target counts only the session's
  // own tabs, after the moved one is taken out: from a1, a2, a3, moving a1 to 1 leaves a2, a3 and
  // puts it between them. A target past the end, such as 99, means last.
  const Case cases[] = {
      {a3, 0, {a3, a1, a2}},
      {a3, 99, {a1, a2, a3}},
      {a1, 1, {a2, a1, a3}},
      {b1, 0, {a2, a1, a3}},  // another session's tab: nothing moves here
  };
  for (const auto& c : cases) {
    registry.move_tab(kRegA, c.id, c.to);
    EXPECT_EQ(ids(kRegA), c.a) << c.id << " to " << c.to;
    // Checked after each move, since a wrong step across sessions would show up as a changed order
    // here.
    EXPECT_EQ(ids(kRegB), (std::vector<std::int32_t>{b1, b2}));
  }
  // The only tab of a session stays where it is.
  const auto c1 = add_live_tab(registry, "0190c0de-aaaa-7bbb-8ccc-00000000000c", "c1");
  // Position 5 is past the end of a strip of one. entries() spans the sessions, and c1 was added
  // last, so it must still be at the back.
  registry.move_tab("0190c0de-aaaa-7bbb-8ccc-00000000000c", c1, 5);
  EXPECT_EQ(registry.entries().back().browser_id, c1);
}

TEST_F(RegistryTest, ClosingTheCurrentTabFallsBackToTheLastOne) {
  const auto a1 = add_live_tab(registry, kRegA, "a1");
  const auto a2 = add_live_tab(registry, kRegA, "a2");
  // Opened without becoming current, so a2 stays the current tab although a3 is now last.
  const auto a3 = add_live_tab(registry, kRegA, "a3", false);
  EXPECT_EQ(registry.browser_for_session(kRegA), a2);
  // a3 takes over because it is last in the strip; it was never made current before.
  registry.remove_tab(kRegA, a2);
  EXPECT_EQ(registry.browser_for_session(kRegA), a3);
  // Closing a tab that is not current leaves the current one alone.
  registry.remove_tab(kRegA, a1);
  EXPECT_EQ(registry.browser_for_session(kRegA), a3);
  registry.remove_tab(kRegA, a3);
  EXPECT_FALSE(registry.browser_for_session(kRegA));
}

TEST_F(RegistryTest, ATabClosedWhileItsTargetIsComingIsClosedOnArrival) {
  save(kRegA, R"({"tabs":[{"url":"https://1.test/"}]})");
  const auto tab = registry.session_tabs(kRegA).at(0).id;
  // Starting to reopen takes the tab out of the discarded state while it still has no target. The
  // close below has to fall into that gap.
  ASSERT_TRUE(registry.begin_reopen(tab));
  EXPECT_EQ(registry.mark_closing(kRegA, tab), false)
      << "not discarded any more: waits for its target";
  BrowserEntry arrived;
  arrived.browser_id = tab;
  arrived.session_id = kRegA;
  // The true result reports the close that was asked for while the target was still on its way.
  EXPECT_TRUE(registry.register_tab(arrived, true));
  // As the tab was marked closing, losing its target removes the entry for good and returns its
  // session. A tab not marked closing would stay behind as discarded.
  EXPECT_EQ(registry.forget_target(tab), kRegA);
  EXPECT_TRUE(registry.session_tabs(kRegA).empty());
  EXPECT_FALSE(registry.browser_for_session(kRegA));
}

TEST_F(RegistryTest, AFailedReloadOfAnErrorPageKeepsItsError) {
  const auto tab = add_live_tab(registry, kRegA, "https://a.test/");
  registry.note_load_error(tab, "net::ERR_CONNECTION_REFUSED");
  // The flags are loading, can go back, can go forward. This call ends the failed load, with the
  // error already noted.
  registry.note_loading_state(tab, false, false, false);
  // A reload that never starts the main frame: the error stays.
  registry.note_loading_state(tab, true, false, false);
  // The error is hidden while a load runs, but not yet dropped.
  EXPECT_FALSE(registry.session_tabs(kRegA)[0].error);
  registry.note_loading_state(tab, false, false, false);
  // No note_load_start() came between the two calls, so the end of the load brings the old error
  // back.
  EXPECT_EQ(registry.session_tabs(kRegA)[0].error, "net::ERR_CONNECTION_REFUSED");
  // A load that starts and ends clears it.
  registry.note_loading_state(tab, true, false, false);
  // This call makes the difference from the reload above: once the main frame has started, the end
  // of the load drops the old error.
  registry.note_load_start(tab);
  registry.note_loading_state(tab, false, true, false);
  EXPECT_FALSE(registry.session_tabs(kRegA)[0].error);
  EXPECT_TRUE(registry.session_tabs(kRegA)[0].can_go_back);
}

TEST_F(RegistryTest, TheEmptyWindowPageReadsAsAboutBlank) {
  const auto tab = add_live_tab(registry, kRegA, std::string(kBlankWindowPage));
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "about:blank");
  // Puts a real address in between, so the next check cannot pass on the "about:blank" left from
  // opening the tab.
  registry.note_address(tab, "http://localhost:3000/");
  registry.begin_navigation(tab, std::string(kBlankWindowPage));
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "about:blank");
  // The address can arrive by opening, by navigating or by a report from the page, and each way
  // has to be translated.
  registry.note_address(tab, std::string(kBlankWindowPage));
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "about:blank");
  EXPECT_EQ(registry.tab_state(tab)->url, "about:blank");
}

TEST_F(RegistryTest, ChromiumsErrorPageKeepsTheFailedAddressAndIsNoVisit) {
  const auto tab = add_live_tab(registry, kRegA, "http://localhost:3000/");
  // Gives the tab an icon to lose, so the empty favicon checked below means it was cleared.
  registry.note_favicon(tab, "http://localhost:3000/favicon.ico");
  // The next address fails: Chromium's error page takes the last page's place.
  registry.begin_navigation(tab, "http://shop.test:3001/");
  registry.note_load_error(tab, "net::ERR_CONNECTION_REFUSED");
  registry.note_address(tab, "chrome-error://chromewebdata/");
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "http://shop.test:3001/");
  EXPECT_EQ(registry.session_tabs(kRegA)[0].error, "net::ERR_CONNECTION_REFUSED");
  // The error page is no page of the last site's: none of its icon.
  EXPECT_EQ(registry.session_tabs(kRegA)[0].favicon, "");
  store.flush_history();
  for (const auto& visit : store.history_for(kRegA))
    EXPECT_NE(visit.url, "chrome-error://chromewebdata/");
  // The error page names the address it stands for: a load the page began
  // itself, and one whose earlier page committed after the user's address.
  registry.note_address(tab, "chrome-error://chromewebdata/", "http://shop.test:3002/");
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "http://shop.test:3002/");
  registry.begin_navigation(tab, "http://shop.test:3003/");
  // The earlier page's late commit replaces the pending address, so the error page has to bring
  // port 3003 back itself.
  registry.note_address(tab, "http://localhost:3000/");
  registry.note_address(tab, "chrome-error://chromewebdata/", "http://shop.test:3003/");
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "http://shop.test:3003/");
  // The failure comes before the error page: it names its address itself,
  // so the earlier page's late commit is never shown with the new error.
  registry.begin_navigation(tab, "http://shop.test:3004/#top");
  registry.note_address(tab, "http://localhost:3000/");
  // The tab shows port 3000 by now, so there is no matching address to take "#top" from and the
  // failed address is used as given.
  registry.note_load_error(tab, "net::ERR_CONNECTION_REFUSED", "http://shop.test:3004/");
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "http://shop.test:3004/");
  // A request has no fragment: the address it failed keeps the tab's own.
  registry.begin_navigation(tab, "http://shop.test:3005/#top");
  // Here the tab still holds the same address plus "#top", so the fragment is kept.
  registry.note_load_error(tab, "net::ERR_CONNECTION_REFUSED", "http://shop.test:3005/");
  EXPECT_EQ(registry.session_tabs(kRegA)[0].url, "http://shop.test:3005/#top");
}

TEST_F(RegistryTest, ChangesAreToldOnlyWithAWindowAndAlwaysSaved) {
  events::EventCapture capture;
  // With no main thread handle there is no window to tell, so the title change below must emit
  // nothing.
  reset_main_thread_handle_for_tests(nullptr);
  const auto tab = add_live_tab(registry, kRegA, "https://a.test/");
  registry.note_title(tab, "A");
  EXPECT_TRUE(capture.events().empty());
  reset_main_thread_handle_for_tests(std::make_shared<InlineThread>());
  registry.note_address(tab, "https://a.test/next");
  // The handle is global, so it is cleared again before it can reach later tests.
  reset_main_thread_handle_for_tests(nullptr);
  auto events = capture.events();
  // Exactly one: the changes made without a window are not sent later.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "browser_tabs");
  EXPECT_NE(events[0].payload.find(R"("sessionId":")" + std::string(kRegA)), std::string::npos);
  EXPECT_NE(events[0].payload.find("https://a.test/next"), std::string::npos);
  store.flush_history();
  EXPECT_NE(testing::read_file(dir.path() / kRegA / kStripFile).find("https://a.test/next"),
            std::string::npos);
  EXPECT_EQ(store.history_for(kRegA).at(0).url, "https://a.test/next");
}

TEST_F(RegistryTest, TheSweepSparesPopupsTheirOpenersAndBusyTabs) {
  // A cutoff an hour ahead makes each tab old enough, so only the other rules can spare one.
  const auto old = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto plain = add_live_tab(registry, kRegA, "plain");
  const auto opener = add_live_tab(registry, kRegA, "opener");
  // Built by hand because the entry needs its opener set before it is registered.
  BrowserEntry popup;
  popup.browser_id = registry.next_tab_id();
  popup.session_id = kRegA;
  popup.opener = opener;
  registry.register_tab(popup, true);
  // Its load is never reported as ended, which keeps it busy.
  const auto loading = add_live_tab(registry, kRegA, "loading");
  for (auto t : {plain, opener, popup.browser_id})
    registry.note_loading_state(t, false, false, false);
  const auto spared = add_live_tab(registry, kRegA, "spared");
  registry.note_loading_state(spared, false, false, false);
  // The callback has the last word on a tab: returning false for "spared" keeps it. Of the five
  // tabs only "plain" is left, since the others are a popup, its opener, a loading tab and the one
  // refused here.
  auto swept =
      registry.idle_tabs(old, [&](std::int32_t t, const std::string&) { return t != spared; });
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].first, plain);
  (void)loading;
  // The entry stays, without its target, and reopens on use.
  registry.forget_target(plain);
  EXPECT_TRUE(registry.tab_is_discarded(plain));
  EXPECT_TRUE(registry.begin_reopen(plain));
}

}  // namespace
}  // namespace nolm::embedded_browser
