// Page events as the router hands them over, and the tab table they change;
// the commands they send go to a stand-in Chromium that logs them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "headless/automation.h"
#include "headless/automation_hooks.h"
#include "headless/cdp.h"
#include "headless/launch.h"
#include "headless/tab_records.h"
#include "headless_fixture.h"
#include "support/source_paths.h"

namespace nolm::headless {
namespace {

using namespace testing;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;

class PageEventsTest : public HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    id = session();
    platform::ChromiumCommand command;
    command.program = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_chromium.py";
    command.die_with_parent = true;
    auto pipe = platform::spawn_with_pipes(std::move(command));
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    register_browser(id, std::move(*pipe));
  }

  void event(std::string method, json params, std::optional<std::string> cdp_session = {}) {
    json message = {{"method", std::move(method)}, {"params", std::move(params)}};
    if (cdp_session) message["sessionId"] = *cdp_session;
    handle_cdp_message(id, message);
  }
  void attach(const std::string& cdp_session, const std::string& target,
              std::optional<std::string> opener = {}, const std::string& type = "page") {
    json info = {{"type", type},
                 {"targetId", target},
                 {"url", "https://x.test/" + target},
                 {"title", target}};
    if (opener) info["openerId"] = *opener;
    event("Target.attachedToTarget", {{"sessionId", cdp_session}, {"targetInfo", info}});
  }
  void reserve(std::int32_t tab) {
    {
      auto& table = tab_records();
      std::lock_guard lock(table.mutex);
      table.records.push_back({id, "", "", std::nullopt, std::nullopt, tab, true});
    }
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    all.links.find(id)->second.reserved_tabs.push_back(tab);
  }
  std::deque<std::int32_t> reserved() {
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    return all.links.find(id)->second.reserved_tabs;
  }
  bool logged(const std::string& line) {
    return eventually([&] { return read_file(log_path).find(line + "\n") != std::string::npos; });
  }

  std::filesystem::path log_path = home / "fake.log";
  ScopedEnv log_env{"FAKE_LOG", log_path.c_str()};
  std::string id;
};

TEST_F(PageEventsTest, AttachChoosesTheTabIdAndResumesThePage) {
  std::int32_t first = next_tab_id();
  std::int32_t second = next_tab_id();
  reserve(first);
  reserve(second);

  // A page another page opened gets a new id; the reserved ones wait.
  attach("S-pop", "T-pop", "T-opener");
  auto popup = tab_for_cdp_session("S-pop");
  ASSERT_TRUE(popup.has_value());
  EXPECT_NE(*popup, first);
  EXPECT_EQ(reserved(), (std::deque<std::int32_t>{first, second}));
  EXPECT_EQ(current_tab(id), *popup);

  // A target that already has a record keeps its id and leaves the queue,
  // wherever it stood there.
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    for (auto& r : table.records)
      if (r.id == second) r.target_id = "T-second";
  }
  attach("S-second", "T-second");
  EXPECT_EQ(tab_for_cdp_session("S-second"), second);
  EXPECT_EQ(reserved(), (std::deque<std::int32_t>{first}));

  attach("S-first", "T-first");
  EXPECT_EQ(tab_for_cdp_session("S-first"), first);
  EXPECT_TRUE(reserved().empty());
  EXPECT_EQ(tab_info(first)->url, "https://x.test/T-first");
  EXPECT_EQ(current_tab(id), *popup);  // only opened pages take the focus

  EXPECT_TRUE(logged("Page.enable {}"));
  EXPECT_TRUE(logged(R"(Emulation.setFocusEmulationEnabled {"enabled":true})"));
  EXPECT_TRUE(logged("Runtime.runIfWaitingForDebugger {}"));

  // A worker is resumed and stays untracked.
  auto before = list_tabs(id).size();
  attach("S-worker", "T-worker", {}, "service_worker");
  EXPECT_EQ(list_tabs(id).size(), before);
  EXPECT_FALSE(tab_for_cdp_session("S-worker").has_value());

  // A destroyed target forgets its tab.
  event("Target.targetDestroyed", {{"targetId", "T-first"}});
  EXPECT_FALSE(tab_info(first).has_value());
  EXPECT_EQ(forgotten_tabs().back(), first);
}

// An "id" that is no signed 64-bit integer makes no reply: the message is
// routed as the event it names.
TEST_F(PageEventsTest, AnIdBeyondSigned64BitsIsAnEvent) {
  json info = {{"type", "page"}, {"targetId", "T-big"}, {"url", "https://x.test/"}, {"title", ""}};
  json message = {{"id", std::uint64_t{1} << 63},
                  {"method", "Target.attachedToTarget"},
                  {"params", {{"sessionId", "S-big"}, {"targetInfo", info}}}};
  handle_cdp_message(id, message);
  EXPECT_TRUE(tab_for_cdp_session("S-big").has_value());
}

// A page the start closed may still attach on its way out: it takes no
// reserved id from the tab being opened meanwhile.
TEST_F(PageEventsTest, APageClosedAtTheStartTakesNoReservedTab) {
  std::int32_t tab = next_tab_id();
  reserve(tab);
  {
    auto& all = browser_links();
    std::lock_guard lock(all.mutex);
    all.links.find(id)->second.closed_at_start.insert("T-initial");
  }
  attach("S-initial", "T-initial");
  EXPECT_FALSE(tab_for_cdp_session("S-initial").has_value());
  EXPECT_EQ(reserved(), std::deque<std::int32_t>{tab});
  attach("S-mine", "T-mine");
  EXPECT_EQ(tab_for_cdp_session("S-mine"), tab);
  EXPECT_EQ(list_tabs(id).size(), 1u);
}

TEST_F(PageEventsTest, LoadingFollowsTheMainFrameOnly) {
  std::int32_t tab = next_tab_id();
  reserve(tab);
  attach("S-load", "T-load");
  event("Page.frameStartedLoading", {{"frameId", "T-load"}}, "S-load");
  EXPECT_TRUE(tab_info(tab)->loading);
  event("Page.frameStoppedLoading", {{"frameId", "F-sub"}}, "S-load");
  EXPECT_TRUE(tab_info(tab)->loading);
  event("Page.loadEventFired", {{"timestamp", 1}}, "S-load");
  // The load asks for the target's address and title; the tab counts as
  // loading until the reply has set them, so nobody reads the last page's.
  EXPECT_TRUE(logged(R"(Target.getTargetInfo {"targetId":"T-load"})"));
  EXPECT_TRUE(tab_info(tab)->loading);
  handle_cdp_message(
      id, {{"id", 2'000'000'000},
           {"result",
            {{"targetInfo",
              {{"targetId", "T-load"}, {"url", "https://x.test/done"}, {"title", "done"}}}}}});
  EXPECT_FALSE(tab_info(tab)->loading);
  EXPECT_EQ(tab_info(tab)->title, "done");
  // A stop without a start leaves the tab as it was.
  event("Page.frameStoppedLoading", {{"frameId", "T-load"}}, "S-load");
  EXPECT_FALSE(tab_info(tab)->loading);

  auto navigations = main_frame_navigations(tab);
  event("Page.frameNavigated", {{"frame", {{"id", "F-sub"}, {"parentId", "T-load"}}}}, "S-load");
  EXPECT_EQ(main_frame_navigations(tab), navigations);
  event("Page.frameNavigated", {{"frame", {{"id", "T-load"}, {"parentId", nullptr}}}}, "S-load");
  EXPECT_EQ(main_frame_navigations(tab), navigations + 1);
  // Events for no tab are dropped.
  event("Page.frameNavigated", {{"frame", {{"id", "x"}}}}, "S-unknown");
  event("Page.frameNavigated", {{"frame", {{"id", "x"}}}});
}

// Target ids are only one browser's: another session's tab with the same one (a stand-in
// numbers its targets from 1) is neither taken over by an attach nor forgotten with it.
TEST_F(PageEventsTest, ATargetIdOfAnotherSessionsBrowserIsNotThisSessionsTab) {
  std::int32_t theirs = next_tab_id();
  {
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    table.records.push_back(
        {"another-session", "", "", std::string("T-dup"), std::string("S-old"), theirs, false});
  }
  std::int32_t ours = next_tab_id();
  reserve(ours);
  attach("S-new", "T-dup");
  EXPECT_TRUE(tab_attached(ours));
  EXPECT_TRUE(tab_attached(theirs));
  event("Target.targetDestroyed", {{"targetId", "T-dup"}});
  EXPECT_FALSE(tab_info(ours).has_value());
  EXPECT_TRUE(tab_info(theirs).has_value());
  EXPECT_TRUE(tab_attached(theirs));
}

// A page can finish loading before its Page domain is on: then only the main frame's stop
// comes, and it must still bring the page's own title rather than the address.
TEST_F(PageEventsTest, AMainFrameStopWithoutALoadEventRefreshesTheTitle) {
  std::int32_t tab = next_tab_id();
  reserve(tab);
  attach("S-early", "T-early");
  event("Page.frameStoppedLoading", {{"frameId", "F-early-sub"}}, "S-early");
  event("Page.frameStoppedLoading", {{"frameId", "T-early"}}, "S-early");
  EXPECT_TRUE(tab_info(tab)->loading) << "until the address and title are read back";
  EXPECT_TRUE(logged(R"(Target.getTargetInfo {"targetId":"T-early"})"));
  EXPECT_EQ(read_file(log_path).find("getTargetInfo {\"targetId\":\"T-early\"}\n"),
            read_file(log_path).rfind("getTargetInfo {\"targetId\":\"T-early\"}\n"))
      << "a subframe's stop asks nothing";
  handle_cdp_message(
      id, {{"id", next_cdp_id()},
           {"result",
            {{"targetInfo",
              {{"targetId", "T-early"}, {"url", "https://x.test/early"}, {"title", "early"}}}}}});
  EXPECT_EQ(tab_info(tab)->title, "early");
  EXPECT_EQ(tab_info(tab)->url, "https://x.test/early");
  EXPECT_FALSE(tab_info(tab)->loading);
}

TEST_F(PageEventsTest, ConsoleExceptionsAndDialogs) {
  std::int32_t tab = next_tab_id();
  reserve(tab);
  attach("S-con", "T-con");
  event("Runtime.consoleAPICalled",
        {{"type", "log"}, {"args", {{{"value", 1}}, {{"value", "a"}}, {{"value", true}}}}},
        "S-con");
  event("Runtime.consoleAPICalled",
        {{"type", "error"},
         {"args", {{{"type", "object"}, {"description", "Window"}}, {{"value", nullptr}}}}},
        "S-con");
  event("Runtime.consoleAPICalled", {{"type", "assert"}, {"args", {{{"value", {{"k", 2}}}}}}},
        "S-con");
  event(
      "Runtime.exceptionThrown",
      {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: x"}}}}}},
      "S-con");
  event("Runtime.exceptionThrown", {{"exceptionDetails", {{"text", "Uncaught"}}}}, "S-con");
  event("Runtime.exceptionThrown", json::object(), "S-con");
  event("Page.javascriptDialogOpening", {{"type", "alert"}, {"message", "hi"}}, "S-con");
  event("Page.javascriptDialogOpening",
        {{"type", "prompt"}, {"message", "name?"}, {"defaultPrompt", "bob"}}, "S-con");
  EXPECT_EQ(console_lines(tab), (std::vector<ConsoleLine>{
                                    {false, "1 a true"},
                                    {true, "Window undefined"},
                                    {true, R"({"k":2})"},
                                    {true, "Error: x"},
                                    {true, "Uncaught"},
                                    {true, "uncaught exception"},
                                    {false, "[alert] hi (accepted)"},
                                    {false, "[prompt] name? (accepted)"},
                                }));
  // A dialog without a default is answered without promptText, which
  // Chromium would refuse as null.
  EXPECT_TRUE(logged(R"(Page.handleJavaScriptDialog {"accept":true})"));
  EXPECT_TRUE(logged(R"(Page.handleJavaScriptDialog {"accept":true,"promptText":"bob"})"));
}

TEST_F(PageEventsTest, ForgettingTheCurrentTabMovesToTheNewest) {
  std::int32_t one = next_tab_id(), two = next_tab_id(), three = next_tab_id();
  for (auto tab : {one, two, three}) reserve(tab);
  set_current_tab(id, three);
  forget_tab(id, one);
  EXPECT_EQ(current_tab(id), three);
  forget_tab(id, three);
  EXPECT_EQ(current_tab(id), two);
  forget_tab(id, two);
  EXPECT_EQ(current_tab(id), std::nullopt);

  // The session's end drops its browser, its tabs and its automation.
  std::int32_t four = next_tab_id();
  reserve(four);
  ASSERT_TRUE(runtime::block_on(automation().drive_browser(id, browser::action::TabSwitch{four}))
                  .has_value());
  EXPECT_EQ(automation().pinned_tab(id), four);
  close_session_browser(id);
  EXPECT_FALSE(has_browser_link(id));
  EXPECT_TRUE(list_tabs(id).empty());
  EXPECT_EQ(automation().pinned_tab(id), std::nullopt);
  EXPECT_EQ(forgotten_sessions().back(), id);
}

}  // namespace
}  // namespace nolm::headless
