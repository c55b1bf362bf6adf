// `nolm browser` as an agent runs it: the client inside a session's process
// tree (the fake Claude Code's shell), the real nolm-serve driving Debian's
// Chromium on the test site, all inside a network namespace that has only
// loopback (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli_server_fixture.h"
#include "headless/real_chromium.h"
#include "runtime/child_process.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace nolm::server {
namespace {

using nolm::headless::testing::chromium_installed;
using nolm::headless::testing::loopback_only;
using nolm::headless::testing::TestSite;

// Runs `nolm browser` commands against a real server and Chromium, and checks their exit status,
// output and side effects on disk. A command goes one of two ways: agent_runs sends it as a
// message for the session's agent to run in its shell, while nolm() runs the client directly, as
// the user would. Since the agent's shell is out of the test's reach, its results come back
// through files that agent_runs polls for. Browser state stays with the session between commands,
// so the order of the steps within a test matters.
class BrowserEndToEnd : public CliServer {
 protected:
  // The skip checks come before CliServer::SetUp, so a skipped test starts neither the server nor
  // the site.
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    if (!loopback_only()) GTEST_SKIP() << "runs as server.browser_loopback_only";
    CliServer::SetUp();
    site_.emplace();
  }

  // The session's agent runs the client as its shell tool would.
  NolmRun agent_runs(const std::string& session, const std::string& args) {
    // A fresh number for each run keeps an earlier run's status file from ending the wait below at
    // once.
    const std::string base = (scratch_.path() / ("agent-" + std::to_string(++runs_))).string();
    // The args go into a shell line as they are, so callers quote for the shell themselves, as in
    // 'nav a'. The `;` before echo writes the status for a failed command too.
    NolmRun sent = nolm({"session", "send", session,
                         "run nolm browser " + args + " > " + base + ".out 2> " + base +
                             ".err; echo $? > " + base + ".status"});
    // This is the status of sending the message, not of the browser command.
    EXPECT_EQ(sent.status, 0) << sent.err;
    NolmRun ran;
    EXPECT_TRUE(eventually(
        [&] {
          // The shell creates the file before echo fills it. Reading a number from a still empty
          // file fails, so the poll goes on.
          std::ifstream status(base + ".status");
          return status >> ran.status ? true : false;
        },
        60s))
        << args << server_->stderr_text();
    // The status is written last, so once it is there both output files are complete.
    ran.out = nolm::testing::read_file(base + ".out");
    ran.err = nolm::testing::read_file(base + ".err");
    return ran;
  }
  // Waits for the first prompt's turn to end, so that later commands reach an idle agent. Without
  // a worktree the session works in repo_ itself, which the screenshot paths below rely on.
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
  // The listing has one line per tab, so a single newline after two opens shows that the second
  // reused the first's tab.
  EXPECT_EQ(std::count(tabs.out.begin(), tabs.out.end(), '\n'), 1) << "one tab, navigated";

  NolmRun refused = agent_runs(agent, "open example.com");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "nolm: \"example.com\" is not a URL: relative URL without a base\n");

  // Another session's browser: refused to the agent, served to the user.
  NolmRun theirs = agent_runs(agent, "--session " + other + " tab");
  EXPECT_EQ(theirs.status, 1);
  EXPECT_EQ(theirs.err, "nolm: a session can drive only its own browser\n");
  // Run outside any session's process tree, so it may name any session. The empty list also shows
  // that the agent's tabs stayed in its own browser.
  NolmRun user = nolm({"browser", "--session", other, "tab"});
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(user.out, "no tabs\n");
}

// The skill's own browser examples, run as written by an agent against a
// page with as many elements as they name (the first address swapped for
// the page's).
TEST_F(BrowserEndToEnd, TheSkillsBrowserExamplesRunAsWritten) {
  const std::string skill =
      nolm::testing::read_file(std::string(NOLM_SOURCE_DIR) + "/cli/skill/SKILL.md");
  const auto section = skill.find("## Driving the browser");
  ASSERT_NE(section, std::string::npos);
  // Steps over the three backticks and the newline. Only a bare fence matches, so the examples'
  // block must open without a language tag.
  const auto block = skill.find("```\n", section) + 4;
  std::istringstream lines(skill.substr(block, skill.find("```", block) - block));
  std::vector<std::string> examples;
  for (std::string line; std::getline(lines, line);) {
    // Every line of the block has to be a command; a blank line or a remark there fails the test.
    ASSERT_TRUE(line.starts_with("nolm browser ")) << line;
    examples.push_back(line.substr(std::string("nolm browser ").size()));
  }
  ASSERT_GE(examples.size(), 5u);
  ASSERT_TRUE(examples[0].starts_with("open ")) << examples[0];
  // Only loopback is reachable here, so the address given in the skill could not load.
  examples[0] = "open " + site_->url("skill.html");

  const std::string agent = new_session("Agent");
  // All examples share one session and run in order, each on the page as the ones before left it.
  for (const auto& example : examples) {
    NolmRun ran = agent_runs(agent, example);
    EXPECT_EQ(ran.status, 0) << example << ": " << ran.err;
    if (example == "snapshot -i") {
      EXPECT_NE(ran.out.find("@e3 link \"Pricing\""), std::string::npos) << ran.out;
      EXPECT_NE(ran.out.find("@e7 textbox \"Email\""), std::string::npos) << ran.out;
      EXPECT_NE(ran.out.find("@e12 button \"Save\""), std::string::npos) << ran.out;
    }
    if (example.starts_with("get text")) {
      EXPECT_EQ(ran.out, "Pricing\n");
    }
  }
  EXPECT_EQ(agent_runs(agent, "get title").out, "Sent ada@example.com\n");
}

// Whether the pid is still a Chromium on the profile (not a later process
// that took the number).
bool chromium_runs(int pid, const fs::path& profile) {
  // A process reaped as it is read reads empty rather than throwing.
  const std::string cmdline = nolm::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in cmdline are separated by NUL bytes, which a std::string search passes over.
  // An empty read finds nothing and counts as gone.
  return cmdline.find(profile.string()) != std::string::npos;
}

TEST_F(BrowserEndToEnd, SettledSessionsLeaveNoChromium) {
  const std::string page = site_->url("form.html");
  for (int n = 0; n < 20; ++n) {
    const std::string id = new_session("Settled " + std::to_string(n));
    NolmRun opened = nolm({"browser", "--session", id, "open", page});
    ASSERT_EQ(opened.status, 0) << opened.err << server_->stderr_text();
    const fs::path profile = home_ / "browser" / id;
    const auto pids = nolm::headless::testing::chromium_pids(profile);
    // Without this an empty list would pass the none_of check below having proved nothing.
    ASSERT_FALSE(pids.empty()) << "session " << n << " has its own Chromium";

    NolmRun settled = nolm({"session", "settle", id});
    ASSERT_EQ(settled.status, 0) << settled.err;
    EXPECT_TRUE(eventually(
        [&] {
          return std::ranges::none_of(pids, [&](int pid) { return chromium_runs(pid, profile); });
        },
        10s))
        << "session " << n << " kept its Chromium after settling";
  }
}

// A PNG's width and height, from its IHDR chunk.
std::string png_size(const std::string& bytes) {
  // A PNG starts with an 8-byte signature and a 4-byte chunk length, so the type is at 12, the
  // width at 16 and the height at 20, ending at byte 24.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return "(not a PNG)";
  // Reads four bytes, highest first: 00 00 05 A0 gives 5 * 256 + 160 = 1440. The cast to uint8_t
  // comes first because a signed char of A0 would widen to a negative number.
  auto word = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
  };
  return std::to_string(word(16)) + "x" + std::to_string(word(20));
}

TEST_F(BrowserEndToEnd, AnAgentPointsTypesShootsAndRecords) {
  const std::string agent = new_session("Agent");
  ASSERT_EQ(agent_runs(agent, "open " + site_->url("input.html")).status, 0);
  NolmRun clicked = agent_runs(agent, "find role button click --name Send");
  EXPECT_EQ(clicked.out, "clicked button \"Send\"\n") << clicked.err;
  // The new title shows that the click reached the page, not just that the client reported one.
  EXPECT_EQ(agent_runs(agent, "eval document.title").out, "Sent\n");
  EXPECT_EQ(agent_runs(agent, "fill '#box' typed").out, "filled #box\n");
  EXPECT_EQ(agent_runs(agent, "press Ctrl+Shift+K").out, "pressed Ctrl+Shift+K\n");
  NolmRun bad = agent_runs(agent, "press Hyper+a");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "nolm: unknown modifier Hyper\n");

  // Screenshots: at the default size into the data folder, and at a
  // device's size into the checkout.
  NolmRun shot = agent_runs(agent, "screenshot");
  ASSERT_EQ(shot.status, 0) << shot.err;
  // Drops the newline that ends the printed path.
  const std::string shot_path = shot.out.substr(0, shot.out.size() - 1);
  EXPECT_EQ(fs::path(shot_path).parent_path(), home_ / "browser" / "shots");
  EXPECT_EQ(png_size(nolm::testing::read_file(shot_path)), "1440x900");
  // The device size stays with the session: the next screenshot and the later recording, made
  // after another open, both have it.
  EXPECT_EQ(agent_runs(agent, "set device 'ipad mini'").out, "iPad Mini 768\u00d71024\n");
  NolmRun named = agent_runs(agent, "screenshot shot.png");
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, (repo_ / "shot.png").string() + "\n");
  EXPECT_EQ(png_size(nolm::testing::read_file(repo_ / "shot.png")), "768x1024");
  NolmRun outside = agent_runs(agent, "screenshot ../out.png");
  EXPECT_EQ(outside.err, "nolm: screenshots go under the session's checkout (" + repo_.string() +
                             "); with no path, under ~/.nolm/browser/shots\n");

  // A recording of the animated page becomes an H.264 MP4.
  ASSERT_EQ(agent_runs(agent, "open " + site_->url("animated.html")).status, 0);
  NolmRun on = agent_runs(agent, "record start");
  EXPECT_EQ(on.out, "recording at 768\u00d71024; `nolm browser record stop` when done\n") << on.err;
  EXPECT_EQ(agent_runs(agent, "record start").err,
            "nolm: already recording; `nolm browser record stop` first\n");
  NolmRun off = agent_runs(agent, "record stop 'My Run'");
  ASSERT_EQ(off.status, 0) << off.err;
  // The name given to stop becomes the file name, "My Run" turning into my-run, in a folder named
  // by the session's id.
  const fs::path video = home_ / "browser" / "recordings" / agent / "my-run.mp4";
  EXPECT_EQ(off.out, video.string() + "\n");
  auto probed = runtime::run_capture(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt,width,height", "-of",
       "compact=p=0:nk=1", video.string()},
      runtime::Environment::current());
  ASSERT_TRUE(probed.has_value()) << probed.error();
  // ffprobe prints the fields in its own order, not the order asked for. The video has twice the
  // device's size each way: 2 * 768 = 1536 and 2 * 1024 = 2048.
  EXPECT_EQ(probed->stdout_text, "h264|1536|2048|yuv420p\n");
  EXPECT_EQ(agent_runs(agent, "record stop").err,
            "nolm: nothing is recording; `nolm browser record start` first\n");
}

}  // namespace
}  // namespace nolm::server
