// The headless layer against a stand-in Chromium on the DevTools pipe
// (tests/peers/fake_chromium.py): starting and attaching, the connection's
// framing and replies, losing a browser, the idle reaper and the tab
// operations.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "headless/automation.h"
#include "headless/automation_hooks.h"
#include "headless/cdp.h"
#include "headless/launch.h"
#include "headless/tab_ops.h"
#include "headless/tab_records.h"
#include "headless_fixture.h"
#include "runtime/clock.h"
#include "support/source_paths.h"

namespace nolm::headless {
namespace {

using namespace testing;
using nolm::testing::read_file;
using nolm::testing::ScopedEnv;

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none. Tests
// that count log lines depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Processes whose command line names the profile folder.
std::vector<int> pids_with_profile(const std::filesystem::path& profile) {
  std::vector<int> out;
  // The whole argument is compared, not a part of it, so a profile whose path merely begins with
  // this one does not match.
  std::string wanted = "--user-data-dir=" + profile.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes; stoi below relies on that.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // ended while we looked
    }
    // The arguments in cmdline are separated by NUL bytes. For "a\0b\0" the pieces are [0,1) and
    // [2,3), then at is 4, the size, and the loop ends. A last argument without its NUL runs to
    // the end of the text.
    for (std::size_t at = 0; at < cmdline.size();) {
      auto end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(at, end - at, wanted) == 0) out.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return out;
}

class FakeBrowserTest : public HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    auto settings = headless_settings();
    settings.executable = std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_chromium.py";
    // Tests that show a call failing because the browser was lost compare against this limit: they
    // must see the error well before ten seconds.
    settings.call_limit = 10s;
    set_headless_settings(settings);
    // The finding that the sandbox is unusable is remembered beyond one session, so one test's
    // finding would otherwise change the command line in the next.
    reset_sandbox_for_tests();
  }

  // Changes a copy of the current settings and installs it whole, so the fields a test does not
  // touch keep their values from SetUp.
  void set(const std::function<void(HeadlessSettings&)>& change) {
    auto settings = headless_settings();
    change(settings);
    set_headless_settings(settings);
  }

  std::vector<std::string> log() const { return lines_of(read_file(log_path)); }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (auto& line : log())
      if (line.starts_with("start ")) out.push_back(line);
    return out;
  }
  // Matching a prefix lets a test name just the method, or the method with the first of its
  // parameters.
  bool logged(std::string_view prefix) const {
    for (auto& line : log())
      if (line.starts_with(prefix)) return true;
    return false;
  }

  // A link to a fake started directly, without the attach sequence.
  std::uint64_t link_fake(const std::string& session_id) {
    platform::ChromiumCommand command;
    command.program = headless_settings().executable;
    command.die_with_parent = true;
    auto pipe = platform::spawn_with_pipes(std::move(command));
    // A fatal ASSERT can only be used in a function returning void, so the failure is recorded
    // with EXPECT here.
    EXPECT_TRUE(pipe.has_value()) << pipe.error();
    // The returned number is the link's generation. Registering a second browser for the same
    // session replaces the first and gives a higher one.
    return register_browser(session_id, std::move(*pipe));
  }

  // A tab record attached to a DevTools session, as an attach would leave it.
  std::int32_t attached_tab(const std::string& session_id, const std::string& cdp_session,
                            const std::string& target) {
    // The id comes from the counter that real opens use, so a made-up record cannot share an id
    // with an opened tab.
    std::int32_t id = next_tab_id();
    auto& table = tab_records();
    std::lock_guard lock(table.mutex);
    table.records.push_back({session_id, "", "", target, cdp_session, id, false});
    return id;
  }

  // Blocks the calling thread until the reply, an error or the limit. A test that needs a call
  // still waiting has to make it from another thread.
  Result<json> call(const std::string& session_id, std::string method,
                    json params = json::object()) {
    return run(cdp_call(session_id, std::move(method), std::move(params)));
  }

  std::filesystem::path log_path = home / "fake.log";
  ScopedEnv log_env{"FAKE_LOG", log_path.c_str()};
};

// The message comes without the closing NUL. Callers add it, which lets them choose where a
// message ends and how it is cut into writes.
std::string event(const std::string& cdp_session, const char* text) {
  json message = {{"method", "Runtime.consoleAPICalled"},
                  {"sessionId", cdp_session},
                  {"params", {{"type", "log"}, {"args", {{{"value", text}}}}}}};
  return message.dump();
}

TEST_F(FakeBrowserTest, TwoOpensAtOnceStartOneBrowserAttachedInOrder) {
  auto id = session();
  // Two threads, because run() blocks: both opens have to be under way while no browser exists
  // yet.
  auto first = std::async(std::launch::async, [&] {
    return run(open_headless_tab(std::nullopt, id, "about:blank#1"));
  });
  auto second = std::async(std::launch::async, [&] {
    return run(open_headless_tab(std::nullopt, id, "about:blank#2"));
  });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, *b);
  ASSERT_EQ(starts().size(), 1u);

  auto profile = home / "browser" / id;
  struct stat info {};
  ASSERT_EQ(::stat(profile.c_str(), &info), 0);
  // The profile folder is for its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700);
  // The whole command line is compared, so adding, dropping or moving a flag in the launcher needs
  // the same change here.
  EXPECT_EQ(starts()[0], "start --user-data-dir=" + profile.string() +
                             " --headless --window-size=1440,900 --no-first-run"
                             " --no-default-browser-check --mute-audio --password-store=basic"
                             " --use-mock-keychain --disable-background-networking"
                             " --disable-sync --disable-component-update --disable-breakpad"
                             " --no-pings --remote-debugging-pipe");
  auto lines = log();
  ASSERT_GE(lines.size(), 7u);
  std::vector<std::string> attach(lines.begin() + 1, lines.begin() + 7);
  const auto downloads = home / "browser" / "downloads" / id;
  // The page the browser opened by itself, P0, is closed before target discovery is switched on.
  // Auto-attach is last and holds each new page at its start until it is resumed.
  EXPECT_EQ(
      attach,
      (std::vector<std::string>{
          "Browser.getVersion {}",
          R"(Browser.setDownloadBehavior {"behavior":"allowAndName","downloadPath":")" +
              downloads.string() + R"(","eventsEnabled":true})",
          "Target.getTargets {}", R"(Target.closeTarget {"targetId":"P0"})",
          R"(Target.setDiscoverTargets {"discover":true})",
          R"(Target.setAutoAttach {"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":true})"}));
  // Each page is resumed once attached.
  ASSERT_TRUE(eventually([&] { return tab_attached(*a) && tab_attached(*b); }));
  auto tabs = list_tabs(id);
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_FALSE(tabs[0].discarded);
  EXPECT_FALSE(tabs[0].active);  // opening does not make a tab current
}

TEST_F(FakeBrowserTest, StartsOfTwoSessionsRunOneAfterTheOther) {
  auto one = session();
  auto two = session();
  auto first = std::async(std::launch::async, [&] { return run(ensure_headless_browser(one)); });
  auto second = std::async(std::launch::async, [&] { return run(ensure_headless_browser(two)); });
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  auto lines = log();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_TRUE(lines[0].starts_with("start "));
  EXPECT_TRUE(lines[6].starts_with("Target.setAutoAttach"));
  EXPECT_TRUE(lines[7].starts_with("start "));
}

TEST_F(FakeBrowserTest, SessionIdsThatMayHaveABrowser) {
  EXPECT_TRUE(is_browser_session_id("0123456789abcdefABCDEF-"));
  // Hex digits of either case and hyphens pass, anything else and the empty id fail: "g1" for its
  // g, ".." and "ab/cd" because they would change the path of the profile folder.
  for (std::string bad : {"a_b", "", "ab/cd", "g1", "..", "ab cd"}) {
    EXPECT_FALSE(is_browser_session_id(bad)) << bad;
    auto opened = run(open_headless_tab(std::nullopt, bad, "about:blank"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), bad + " is not a session id");
  }
  // The refusal comes before any side effect: no process was started and not even the parent
  // folder was made.
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(std::filesystem::exists(home / "browser"));
}

TEST_F(FakeBrowserTest, AsRootTheSecondStartRunsWithoutTheSandboxAndLaterOnesAtOnce) {
  // "late": the refusal reaches stderr well after the DevTools pipe ended,
  // as a loaded machine may read a real Chromium's.
  for (const char* refusal : {"1", "late"}) {
    SCOPED_TRACE(refusal);
    // Both rounds need a clean beginning: without the reset the second would pass the flag from
    // its first start, and with the old log its starts would be counted on top of the earlier
    // three.
    reset_sandbox_for_tests();
    std::filesystem::remove(log_path);
    ScopedEnv root("FAKE_ROOT", refusal);
    auto id = session();
    ::testing::internal::CaptureStderr();
    auto started = run(ensure_headless_browser(id));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(sandbox_unusable());
    auto both = starts();
    ASSERT_EQ(both.size(), 2u);
    // The first start tries with the sandbox. Its refusal is noted and the same request starts
    // again without, so the caller sees one success.
    EXPECT_EQ(both[0].find("--no-sandbox"), std::string::npos);
    EXPECT_NE(both[1].find("--no-sandbox"), std::string::npos);
    EXPECT_NE(err.find("[headless] Chromium has no usable sandbox here; running it without one\n"),
              std::string::npos);

    auto other = session();
    ASSERT_TRUE(run(ensure_headless_browser(other)).has_value());
    // Just one more start for another session: what was learned holds for the process, not for the
    // session that ran into it.
    ASSERT_EQ(starts().size(), 3u);
    EXPECT_NE(starts()[2].find("--no-sandbox"), std::string::npos);
  }
}

TEST_F(FakeBrowserTest, AFailedStartShowsChromiumsOwnReason) {
  // Long enough for the stand-in (a Python program) to have started and
  // written its stderr on a heavily loaded machine.
  set([](HeadlessSettings& s) { s.call_limit = 4000ms; });
  ScopedEnv hang("FAKE_HANG", "1");
  struct Case {
    const char* stderr_text;
    std::string reason;
  };
  // The FATAL line wins over a later line and is trimmed. Without one, the last line that is not
  // blank counts: "first\nsecond \n\n" gives "second". With nothing on stderr the failed step
  // itself is the reason, its 4000ms limit written as 4s.
  for (const Case& c : std::vector<Case>{
           {"starting\n  [1:2:FATAL:browser.cc(1)] no display  \nlater line\n",
            "[1:2:FATAL:browser.cc(1)] no display"},
           {"first\nsecond \n\n", "second"},
           {"", "Browser.getVersion timed out after 4s"},
       }) {
    ScopedEnv text("FAKE_STDERR", c.stderr_text);
    auto id = session();
    auto started = run(ensure_headless_browser(id));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Chromium did not start: " + c.reason);
    // A failed start must not leave a link, or the session would appear to have a browser.
    EXPECT_FALSE(has_browser_link(id));
  }
}

TEST_F(FakeBrowserTest, StartFailureReasonsAndTheTail) {
  EXPECT_EQ(start_failure_reason("a\nb: error while loading shared libraries\nc\n", "x"),
            "b: error while loading shared libraries");
  // Lines of spaces and tabs count as empty, so the given step text is used.
  EXPECT_EQ(start_failure_reason(" \n\t\n", "the step"), "the step");
  auto tail = make_stderr_tail();
  std::string big(16000, 'a');
  append_stderr_tail(*tail, big);
  EXPECT_EQ(stderr_tail_text(*tail).size(), 16000u);
  // The é takes two bytes, so 16,000 + 502 = 16,502 bytes pass the bound, and the tail is cut down
  // to at most 8,192 with the newest text kept.
  append_stderr_tail(*tail, "é" + std::string(500, 'b'));  // passes 16385
  auto kept = stderr_tail_text(*tail);
  EXPECT_LE(kept.size(), 8192u);
  EXPECT_TRUE(kept.ends_with(std::string(500, 'b')));
  // A byte of the form 10xxxxxx continues a UTF-8 character; the kept text must not begin with
  // one.
  EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80);
  // Each chunk is read as UTF-8: a stray byte is U+FFFD in the tail.
  auto odd = make_stderr_tail();
  append_stderr_tail(*odd, "bad \xff byte\n");
  EXPECT_EQ(stderr_tail_text(*odd), "bad \xEF\xBF\xBD byte\n");
  EXPECT_TRUE(is_sandbox_failure("Chromium did not start: No usable sandbox! see"));
  EXPECT_FALSE(is_sandbox_failure("Chromium did not start: no display"));
}

TEST_F(FakeBrowserTest, AKilledBrowserFailsItsCallsAtOnceAndTheNextOpenStartsAnew) {
  auto id = session();
  auto tab = run(open_headless_tab(std::nullopt, id, "about:blank"));
  ASSERT_TRUE(tab.has_value()) << tab.error();
  ASSERT_TRUE(eventually([&] { return tab_attached(*tab); }));
  auto waiting = std::async(std::launch::async, [&] { return call(id, "Test.silent"); });
  // Waits until the browser has the command, so that the kill hits a call that is truly waiting
  // for its reply.
  ASSERT_TRUE(eventually([&] { return logged("Test.silent"); }));

  bool killed = false;
  for (int pid : pids_with_profile(home / "browser" / id)) killed = ::kill(pid, SIGKILL) == 0;
  // Also fails if no process with this profile was found, since killed then stays false.
  ASSERT_TRUE(killed);
  auto started = std::chrono::steady_clock::now();
  auto failed = waiting.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Chromium exited");
  // Half of the ten-second call limit: the error comes from the loss of the browser and not from a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(eventually([&] { return !has_browser_link(id); }));
  auto tabs = list_tabs(id);
  ASSERT_EQ(tabs.size(), 1u);
  // Losing the browser keeps the tab's record and only marks it discarded, which is what lets the
  // tab be reopened under its old id below.
  EXPECT_TRUE(tabs[0].discarded);
  EXPECT_FALSE(tab_attached(*tab));

  // Reopened under its id, in the same profile folder.
  auto again = run(open_headless_tab(*tab, id, "about:blank"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *tab);
  auto both = starts();
  ASSERT_EQ(both.size(), 2u);
  // Equal command lines include the same --user-data-dir, so the new browser uses the old profile.
  EXPECT_EQ(both[0], both[1]);
}

TEST_F(FakeBrowserTest, ALateLossReportOfAnOldBrowserLeavesTheNewOne) {
  auto id = session();
  auto old_generation = link_fake(id);
  auto new_generation = link_fake(id);  // replaces and ends the first
  ASSERT_GT(new_generation, old_generation);
  auto waiting = std::async(std::launch::async, [&] { return call(id, "Test.silent"); });
  // Both conditions are needed: the waiter is registered here and the command has reached the new
  // browser.
  ASSERT_TRUE(eventually([&] { return pending_reply_count() > 0 && logged("Test.silent"); }));
  // A loss report carries the generation it is about. This one is older than the current link, so
  // it must neither remove the link nor fail the waiting call.
  on_browser_lost(id, old_generation);
  EXPECT_TRUE(has_browser_link(id));
  EXPECT_EQ(pending_reply_count(), 1u);
  close_session_browser(id);
  auto failed = waiting.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Chromium exited");
}

TEST_F(FakeBrowserTest, MessagesAreFramedByNulWhateverTheReadsBring) {
  auto id = session();
  link_fake(id);
  auto tab = attached_tab(id, "S-frame", "T-frame");
  std::string two = event("S-frame", "one") + '\0' + event("S-frame", "two") + '\0';
  std::string split = event("S-frame", "three") + '\0';
  // The first piece brings two messages at once. The third message is cut at bytes 10 and 40, with
  // its NUL at the end of the last piece, so no single read holds all of it.
  json pieces = {two, split.substr(0, 10), split.substr(10, 30), split.substr(40)};
  ASSERT_TRUE(call(id, "Test.write", {{"pieces", pieces}, {"pause", 0.05}}).has_value());
  EXPECT_EQ(console_lines(tab),
            (std::vector<ConsoleLine>{{false, "one"}, {false, "two"}, {false, "three"}}));

  // The last message, cut off by the end of the pipe, is still routed
  // (before the loss detaches the tab).
  json last = {{"id", 2'000'000'000},
               {"result", {{"targetInfo", {{"targetId", "T-frame"}, {"url", "u-last"}}}}}};
  auto gone = call(id, "Test.write", {{"pieces", json::array({last.dump()})}, {"exit", true}});
  ASSERT_FALSE(gone.has_value());
  ASSERT_TRUE(eventually([&] { return !has_browser_link(id); }));
  EXPECT_EQ(tab_info(tab)->url, "u-last");
  EXPECT_FALSE(tab_attached(tab));
}

TEST_F(FakeBrowserTest, RepliesAndTheirIds) {
  auto id = session();
  link_fake(id);
  EXPECT_GE(next_cdp_id(), kFirstCdpId);
  auto refused = call(id, "Test.refuse");
  EXPECT_EQ(refused, Result<json>(std::unexpected(std::string("the page refused the command"))));
  auto error = call(id, "Test.error", {{"message", "No target with given id found"}});
  EXPECT_EQ(error.error(), "No target with given id found");
  auto echoed = call(id, "Anything.else");
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, json::object());
  // Two answers in one write reach both waiters.
  auto a = std::async(std::launch::async, [&] { return call(id, "Test.pair"); });
  auto b = std::async(std::launch::async, [&] { return call(id, "Test.pair"); });
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());

  // A reply of this layer's range without a waiter refreshes the tab whose
  // target it describes; ids that are no integer are events without method.
  auto tab = attached_tab(id, "S-ids", "T-ids");
  json late = {
      {"id", kFirstCdpId},
      {"result", {{"targetInfo", {{"targetId", "T-ids"}, {"url", "u2"}, {"title", "t2"}}}}}};
  // None of these may upset the reader: a fractional id, an id given as text, and a whole number
  // for a DevTools session that no tab has. The call that wrote them is still answered.
  json not_ids = {{"id", 1.5}};
  json string_id = {{"id", "7"}};
  json nobodys = {{"id", 7}, {"sessionId", "S-nobody"}, {"result", {}}};
  json pieces = {late.dump() + '\0', not_ids.dump() + '\0', string_id.dump() + '\0',
                 nobodys.dump() + '\0'};
  ASSERT_TRUE(call(id, "Test.write", {{"pieces", pieces}}).has_value());
  auto info = tab_info(tab);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->url, "u2");
  EXPECT_EQ(info->title, "t2");

  // The automation layer's ids travel by the tab's DevTools session.
  auto answered = run(automation().devtools_send(tab, "Page.anything", json::object()));
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_TRUE(logged("Page.anything {}"));
  EXPECT_EQ(run(automation().devtools_send(next_tab_id(), "Page.anything", json::object())).error(),
            "that tab is gone");

  set([](HeadlessSettings& s) { s.call_limit = 1s; });
  EXPECT_EQ(call(id, "Test.silent").error(), "Test.silent timed out after 1s");
  // A call that times out takes its waiter with it, so nothing is left for a reply that may still
  // come.
  EXPECT_EQ(pending_reply_count(), 0u);
  // Without a link the call fails with its own message instead of waiting for the limit.
  EXPECT_EQ(call(session(), "Browser.getVersion").error(), "Chromium is not running");
}

TEST_F(FakeBrowserTest, AMessageOverTheCapClosesTheLink) {
  set([](HeadlessSettings& s) { s.message_cap = 4096; });
  auto id = session();
  link_fake(id);
  ::testing::internal::CaptureStderr();
  // The 10,000 bytes contain no NUL, so the message never completes; the cap has to count what has
  // been gathered so far, not only finished messages.
  auto cut = call(id, "Test.write", {{"pieces", {std::string(10000, 'x')}}});
  ASSERT_TRUE(eventually([&] { return !has_browser_link(id); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cut.has_value());
  EXPECT_NE(
      err.find("[headless] Chromium for " + id + " sent a message over 4096 bytes; closing it"),
      std::string::npos)
      << err;
}

TEST_F(FakeBrowserTest, TheReaperClosesBrowsersUnusedForTheIdleLimit) {
  // Time moves only by advance(), so five idle minutes pass without a wait. The settings hold just
  // a pointer to this local clock, which is why the pointer is cleared at the end of the test.
  runtime::ManualClock clock(std::chrono::system_clock::now());
  set([&](HeadlessSettings& s) { s.clock = &clock; });
  auto idle = session();
  auto pinned = session();
  for (auto& id : {idle, pinned}) link_fake(id);
  auto pinned_tab = attached_tab(pinned, "S-pin", "T-pin");
  // The agent's own tab, pinned by an action on it.
  auto switched = run(automation().drive_browser(pinned, browser::action::TabSwitch{pinned_tab}));
  ASSERT_TRUE(switched.has_value()) << switched.error();

  // At 299 seconds the browser stays. One more second makes exactly 300, the five minutes, and
  // that already counts as unused long enough.
  clock.advance(299s);
  reap_idle_browsers_once();
  EXPECT_TRUE(has_browser_link(idle));

  clock.advance(1s);
  {
    // An action running at the start of the cycle, for any session, skips it.
    auto running = automation().active_sessions().mark_session_active(session());
    reap_idle_browsers_once();
    EXPECT_TRUE(has_browser_link(idle));
  }
  ::testing::internal::CaptureStderr();
  reap_idle_browsers_once();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(has_browser_link(idle));
  EXPECT_NE(err.find("[headless] closing Chromium for " + idle + ", unused for 5m"),
            std::string::npos);
  // The tab the agent works on keeps its browser until it lets it go.
  EXPECT_TRUE(has_browser_link(pinned));
  // Forgetting the automation releases the pin. The clock has not moved since, so the browser was
  // already due and the next cycle closes it.
  automation().forget_session_automation(pinned);
  reap_idle_browsers_once();
  EXPECT_FALSE(has_browser_link(pinned));
  auto tabs = list_tabs(pinned);
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_TRUE(tabs[0].discarded);
  set([](HeadlessSettings& s) { s.clock = nullptr; });
}

TEST_F(FakeBrowserTest, TabOperations) {
  auto id = session();
  auto other = session();
  // An id given for a new tab does not advance the counter.
  std::int32_t chosen = next_tab_id() + 1000;
  auto before = next_tab_id();
  auto opened = run(open_headless_tab(chosen, id, "https://example.test/a"));
  ASSERT_EQ(opened, Result<std::int32_t>(chosen));
  // Had the open taken an id from the counter as well, this would be before + 2.
  EXPECT_EQ(next_tab_id(), before + 1);
  ASSERT_TRUE(eventually([&] { return tab_attached(chosen); }));

  // Navigating a detached tab opens a second one and makes it current.
  detach_session_tabs(id);
  ASSERT_TRUE(run(navigate_tab(id, "about:blank#second", chosen)).has_value());
  auto tabs = list_tabs(id);
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_TRUE(tabs[0].discarded);
  EXPECT_TRUE(tabs[1].active);
  auto second = tabs[1].id;
  ASSERT_TRUE(eventually([&] { return tab_attached(second); }));

  // Back on the first entry asks for the history and nothing more.
  ASSERT_TRUE(run(page_control("back", second)).has_value());
  EXPECT_TRUE(logged("Page.getNavigationHistory {}"));
  // The history reply puts the page at its first entry, so there is no earlier one to go to; that
  // is a success, not an error.
  EXPECT_FALSE(logged("Page.navigateToHistoryEntry"));
  ASSERT_TRUE(run(page_control("hard_reload", second)).has_value());
  EXPECT_TRUE(logged(R"(Page.reload {"ignoreCache":true})"));
  ASSERT_TRUE(run(set_tab_zoom(second, 125)).has_value());
  // The factor is the percentage divided by 100, so 125 becomes 1.25. The text stops after the
  // expression because the prefix match needs no further parameters.
  EXPECT_TRUE(logged(
      R"(Runtime.evaluate {"awaitPromise":true,"expression":"document.documentElement.style.zoom = '1.25'; true")"));

  // Another session's tab changes no current tab.
  switch_headless_tab(other, second);
  // The switch names a tab of a different session, so it has no effect for either: the asking
  // session gains no current tab and the owner keeps its own.
  EXPECT_EQ(current_tab(other), std::nullopt);
  EXPECT_EQ(current_tab(id), second);

  // Closing: another session's tab is refused; a tab without a target
  // sends nothing to Chromium.
  EXPECT_EQ(run(close_headless_tab(other, second)).error(), "no tab " + std::to_string(second));
  {
    auto& table = tab_records();
    // The inner block releases the table's lock before the tab is closed, as closing works on the
    // same table.
    std::lock_guard lock(table.mutex);
    for (auto& r : table.records)
      if (r.id == chosen) r.target_id.reset();
  }
  ASSERT_TRUE(run(close_headless_tab(id, chosen)).has_value());
  // Targets are numbered in the order of opening: T1 belonged to the chosen tab, whose target was
  // just removed, and T2 to the second.
  EXPECT_FALSE(logged("Target.closeTarget {\"targetId\":\"T1\"}"));
  ASSERT_TRUE(run(close_headless_tab(id, second)).has_value());
  EXPECT_TRUE(logged("Target.closeTarget {\"targetId\":\"T2\"}"));
  EXPECT_TRUE(list_tabs(id).empty());
  EXPECT_EQ(current_tab(id), std::nullopt);
}

TEST(ShortestDecimal, ZoomFactors) {
  struct Case {
    std::uint32_t percent;
    const char* text;
  };
  // The text is the shortest that reads back as the same number: 33 / 100.0 gives "0.33" without a
  // tail of binary digits, and 100 gives "1" without a decimal point.
  for (auto [percent, text] : {Case{125, "1.25"}, Case{100, "1"}, Case{0, "0"}, Case{150, "1.5"},
                               Case{75, "0.75"}, Case{33, "0.33"}}) {
    EXPECT_EQ(shortest_decimal(percent / 100.0), text) << percent;
  }
}

}  // namespace
}  // namespace nolm::headless
