// Browser requests: the backend the process mode picks, the driving mark
// around every action (gone after a failed one too), and the action's name,
// interaction flag and call number as the automation layer receives them.

#include "orchestration/browser_request.h"

#include <gtest/gtest.h>

#include <variant>

#include "cef/automation.h"
#include "headless/automation.h"
#include "server/app_link/app_link.h"
#include "support/git_repo.h"

namespace nolm::orchestration {
namespace {

using nolm::testing::run;
namespace action = browser::action;

std::string error_of(const protocol::Response& answer) {
  const auto* error = std::get_if<protocol::response::Error>(&answer);
  return error ? error->message : "(no error)";
}

class BrowserRequestTest : public ::testing::Test {
 protected:
  ~BrowserRequestTest() override {
    server::unmark_headless_server_for_tests();
    headless::set_action_runner({});
  }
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
  auto desktop = run(browser_request("s1", action::Click{}));
  EXPECT_EQ(error_of(desktop), cef::kNoEmbeddedBrowser);
  EXPECT_FALSE(cef::driving().is_driving("s1"));

  server::mark_headless_server();
  auto served = run(browser_request("s1", action::Click{}));
  EXPECT_EQ(error_of(served), "headless browser automation is not available in this build yet.");
  EXPECT_FALSE(headless::driving().is_driving("s1"));

  // Each request chooses afresh.
  server::unmark_headless_server_for_tests();
  EXPECT_EQ(error_of(run(browser_request("s1", action::Tabs{}))), cef::kNoEmbeddedBrowser);
}

TEST_F(BrowserRequestTest, TheDrivingMarkLastsExactlyAsLongAsTheAction) {
  server::mark_headless_server();
  std::vector<headless::CallScope> scopes;
  std::vector<bool> driving_during;
  bool fail = false;
  headless::set_action_runner(
      [&](std::string session_id,
          headless::CallScope scope) -> boost::asio::awaitable<Result<headless::ActionOutput>> {
        driving_during.push_back(headless::driving().is_driving(session_id));
        scopes.push_back(scope);
        if (fail) co_return std::unexpected("the page is still loading after 30s");
        co_return headless::ActionOutput{"clicked", R"({"ok":true})"};
      });

  auto done = run(browser_request("s2", action::Click{}));
  const auto* browser = std::get_if<protocol::response::Browser>(&done);
  ASSERT_NE(browser, nullptr) << error_of(done);
  EXPECT_EQ(browser->output, "clicked");
  EXPECT_EQ(json::to_string(browser->data), R"({"ok":true})");
  EXPECT_FALSE(headless::driving().is_driving("s2"));

  fail = true;
  auto failed = run(browser_request("s2", action::Focus{}));
  EXPECT_EQ(error_of(failed), "the page is still loading after 30s");
  EXPECT_FALSE(headless::driving().is_driving("s2")) << "cleared after a failure as well";

  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(driving_during, (std::vector<bool>{true, true}));
  EXPECT_EQ(scopes[0].name, "click");
  EXPECT_TRUE(scopes[0].interaction);
  EXPECT_EQ(scopes[1].name, "focus");
  EXPECT_FALSE(scopes[1].interaction);
  EXPECT_EQ(scopes[1].call, scopes[0].call + 1);
  EXPECT_FALSE(scopes[0].tab) << "no session has a tab in this build";
}

}  // namespace
}  // namespace nolm::orchestration
