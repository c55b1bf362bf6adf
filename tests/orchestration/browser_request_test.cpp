// Browser requests: the backend the process mode picks, the driving mark
// around every action (gone after a failed one too), and the action's name,
// interaction flag and call number as the automation layer receives them.

#include "orchestration/browser_request.h"

#include <gtest/gtest.h>

#include <variant>

#include "app_link/app_link.h"
#include "embedded_browser/automation.h"
#include "embedded_browser/main_thread.h"
#include "events/event_sink.h"
#include "headless/automation.h"
#include "headless/tab_records.h"
#include "orchestration/request_handler.h"
#include "orchestration_support.h"
#include "support/git_repo.h"

namespace nolm::orchestration {
namespace {

using nolm::testing::run;
namespace action = browser::action;

std::string error_of(const protocol::Response& answer) {
  const auto* error = std::get_if<protocol::response::Error>(&answer);
  return error ? error->message : "(no error)";
}

class BrowserRequestTest : public testing::OrchestrationTest {
 protected:
  ~BrowserRequestTest() override { app_link::unmark_headless_server_for_tests(); }
};

TEST(BrowserActionTest, NamesAndFlags) {
  struct Case {
    browser::BrowserAction action;
    std::string name;
    bool interaction;
    bool tabs;
  } cases[] = {
      {action::Click{}, "click", true, false},
      {action::DblClick{}, "dbl_click", true, false},
      {action::Hover{}, "hover", true, false},
      {action::Type{}, "type", true, false},
      {action::Fill{}, "fill", true, false},
      {action::Press{}, "press", true, false},
      {action::Check{}, "check", true, false},
      {action::Uncheck{}, "uncheck", true, false},
      {action::Focus{}, "focus", false, false},
      {action::Open{}, "open", false, false},
      {action::Tabs{}, "tabs", false, true},
      {action::TabNew{}, "tab_new", false, true},
      {action::TabSwitch{}, "tab_switch", false, true},
      {action::TabClose{}, "tab_close", false, true},
      {action::Close{}, "close", false, true},
      {action::Snapshot{}, "snapshot", false, false},
      {action::RecordStop{}, "record_stop", false, false},
  };
  for (const auto& c : cases) {
    const std::string name = browser_action_name(c.action);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(is_interaction_action(name), c.interaction) << name;
    EXPECT_EQ(is_tab_action(name), c.tabs) << name;
  }
}

TEST_F(BrowserRequestTest, TheBackendFollowsTheProcessMode) {
  // The embedded build: no session has a tab, and opening one says why.
  EXPECT_EQ(error_of(run(browser_request("s1", action::Open{"https://x.test/"}))),
            std::string(embedded_browser::kNotInThisBuild));
  EXPECT_FALSE(embedded_browser::driving().is_driving("s1"));

  // The headless build: its Chromium refuses the session id before it starts.
  app_link::mark_headless_server();
  EXPECT_EQ(error_of(run(browser_request("s1", action::Open{"https://x.test/"}))),
            "s1 is not a session id");
  EXPECT_FALSE(headless::driving().is_driving("s1")) << "cleared after a failure as well";
  auto listed = run(browser_request("s1", action::Tabs{}));
  const auto* browser = std::get_if<protocol::response::Browser>(&listed);
  ASSERT_NE(browser, nullptr) << error_of(listed);
  EXPECT_EQ(browser->output, "no tabs");
  EXPECT_EQ(json::to_string(browser->data), "[]");

  // Each request chooses afresh.
  app_link::unmark_headless_server_for_tests();
  EXPECT_EQ(error_of(run(browser_request("s1", action::TabNew{}))),
            std::string(embedded_browser::kNotInThisBuild));
}

// A caller proven inside a session drives only that session's browser; one
// held at the strictest mode drives none; the user at a terminal names one.
TEST_F(BrowserRequestTest, ASessionDrivesOnlyItsOwnBrowser) {
  add(session("s-own"));
  events::EventSink sink;
  struct Case {
    const char* name;
    RequestCaller caller;
    bool refused;
  } cases[] = {
      {"its own", {100, "s-own", false}, false},
      {"another session's", {100, "s-own", false}, true},
      {"an orphan below the server", {100, std::nullopt, true}, true},
      {"a terminal outside every session", {100, std::nullopt, false}, false},
  };
  for (const auto& c : cases) {
    RequestContext ctx{sink, c.caller};
    protocol::Browser req;
    req.session_id = std::string(c.name) == "another session's" ? "s-other" : "s-own";
    req.action = action::Open{"https://x.test/"};
    auto answer = run(handle_cli_request(ctx, protocol::Request(req)));
    EXPECT_EQ(error_of(answer), c.refused ? std::string("a session can drive only its own browser")
                                          : std::string(embedded_browser::kNotInThisBuild))
        << c.name;
  }

  // A well-formed id that names no session gets no browser, which nothing
  // would ever close.
  app_link::mark_headless_server();
  RequestContext terminal{sink, {100, std::nullopt, false}};
  protocol::Browser nobody;
  nobody.session_id = "00000000-0000-4000-8000-000000000000";
  nobody.action = action::Open{"https://x.test/"};
  EXPECT_EQ(error_of(run(handle_cli_request(terminal, protocol::Request(nobody)))),
            "no session 00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(headless::list_tabs(nobody.session_id).empty());
}

// Every chat of a bot works in the browser of its oldest open chat; any
// other session in its own. The headless Chromium names the id it got.
TEST_F(BrowserRequestTest, ABotsChatsShareTheBrowserOfItsOldestOpenChat) {
  const auto folder = add_bot("b1", "Ada");
  auto chat = [&](const std::string& id, const std::string& created, bool archived) {
    auto item = session(id, ApprovalPolicy::Auto, std::nullopt, folder);
    item.created = created;
    item.archived = archived;
    add(item);
  };
  chat("chat-settled", "2026-01-01T00:00:00.000Z", true);
  chat("chat-old", "2026-01-02T00:00:00.000Z", false);
  chat("chat-new", "2026-01-03T00:00:00.000Z", false);
  add(session("plain"));
  app_link::mark_headless_server();
  events::EventSink sink;
  RequestContext terminal{sink, {100, std::nullopt, false}};
  struct Case {
    const char* asked;
    const char* driven;
  } cases[] = {
      {"chat-new", "chat-old"},
      {"chat-old", "chat-old"},
      {"chat-settled", "chat-old"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    protocol::Browser req;
    req.session_id = c.asked;
    req.action = action::Open{"https://x.test/"};
    EXPECT_EQ(error_of(run(handle_cli_request(terminal, protocol::Request(req)))),
              std::string(c.driven) + " is not a session id")
        << c.asked;
  }
}

}  // namespace
}  // namespace nolm::orchestration
