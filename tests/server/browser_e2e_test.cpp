// `nolm browser` as an agent runs it: the client inside a session's process
// tree (the fake Claude Code's shell), the real nolm-serve driving Debian's
// Chromium on the test site, all inside a network namespace that has only
// loopback (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <fstream>

#include "cli_server_fixture.h"
#include "headless/real_chromium.h"

namespace nolm::server {
namespace {

using nolm::headless::testing::chromium_installed;
using nolm::headless::testing::loopback_only;
using nolm::headless::testing::TestSite;

class BrowserEndToEnd : public CliServer {
 protected:
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    if (!loopback_only()) GTEST_SKIP() << "runs as server.browser_loopback_only";
    CliServer::SetUp();
    site_.emplace();
  }

  // The session's agent runs the client as its shell tool would.
  NolmRun agent_runs(const std::string& session, const std::string& args) {
    const std::string base = (scratch_.path() / ("agent-" + std::to_string(++runs_))).string();
    NolmRun sent = nolm({"session", "send", session,
                         "run nolm browser " + args + " > " + base + ".out 2> " + base +
                             ".err; echo $? > " + base + ".status"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    NolmRun ran;
    EXPECT_TRUE(eventually(
        [&] {
          std::ifstream status(base + ".status");
          return status >> ran.status ? true : false;
        },
        60s))
        << args << server_->stderr_text();
    ran.out = nolm::testing::read_file(base + ".out");
    ran.err = nolm::testing::read_file(base + ".err");
    return ran;
  }
  std::string new_session(const std::string& title) {
    const std::string id = started({"hello", "--no-worktree", "--title", title}, "Started \"");
    EXPECT_TRUE(eventually([&] { return idle(id); })) << server_->stderr_text();
    return id;
  }

  std::optional<TestSite> site_;
  int runs_ = 0;
};

TEST_F(BrowserEndToEnd, AnAgentDrivesItsOwnSessionsBrowser) {
  const std::string agent = new_session("Agent");
  const std::string other = new_session("Other");
  const std::string form = site_->url("form.html");

  NolmRun opened = agent_runs(agent, "open " + form);
  ASSERT_EQ(opened.status, 0) << opened.err << server_->stderr_text();
  EXPECT_EQ(opened.out, "Form \u2014 " + form + "\n");
  NolmRun again = agent_runs(agent, "open " + site_->url("locators.html") + " --json");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out),
            (json{{"url", site_->url("locators.html")}, {"title", "Locators"}}));
  NolmRun count = agent_runs(agent, "get count 'nav a'");
  EXPECT_EQ(count.out, "3\n") << count.err;
  NolmRun tabs = agent_runs(agent, "tab");
  EXPECT_TRUE(tabs.out.find(" * Locators \u2014 ") != std::string::npos) << tabs.out << tabs.err;
  EXPECT_EQ(std::count(tabs.out.begin(), tabs.out.end(), '\n'), 1) << "one tab, navigated";

  NolmRun refused = agent_runs(agent, "open example.com");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: \"example.com\" is not a URL: relative URL without a base\n");

  // Another session's browser: refused to the agent, served to the user.
  NolmRun theirs = agent_runs(agent, "--session " + other + " tab");
  EXPECT_EQ(theirs.status, 1);
  EXPECT_EQ(theirs.err, "nolm: a session can drive only its own browser\n");
  NolmRun user = nolm({"browser", "--session", other, "tab"});
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(user.out, "no tabs\n");
}

}  // namespace
}  // namespace nolm::server
