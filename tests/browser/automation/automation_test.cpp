// The automation core over a backend of the test's own: the DevTools
// channel, the entry's choice of tab, the tables that outlive an action,
// and the texts that need no page.

#include "browser_automation/automation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "browser_automation/state.h"
#include "fake_backend.h"
#include "support/eventually.h"

namespace nolm::browser::automation {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;
using testing::AutomationTest;

// The whole error an action gives when the session has no tab to work on, compared word for word
// below.
const std::string kNoTab =
    "you have no tab open in this session's browser; `nolm browser open <url>` first";

TEST_F(AutomationTest, DevToolsCallsAndTheirAnswers) {
  // The fake has three outcomes: a value is a reply, an unexpected is an error reply, and nullopt
  // leaves the call waiting.
  backend.answer = [](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
    if (m["method"] == "Test.ok") return nlohmann::json{{"fine", true}};
    if (m["method"] == "Test.fail") return std::unexpected(std::string(""));
    return std::nullopt;  // never answered
  };
  const auto tab = backend.add_tab("s", "https://a.test/");
  // The params are null here, yet the message checked below carries an empty object in their
  // place.
  auto ok = run(core.devtools_send(tab, "Test.ok", nlohmann::json()));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (nlohmann::json{{"fine", true}}));
  EXPECT_EQ(backend.sent[0].id, 1) << "this automation's ids start at 1";
  EXPECT_EQ(
      backend.sent[0].message,
      (nlohmann::json{{"id", 1}, {"method", "Test.ok"}, {"params", nlohmann::json::object()}}));
  auto failed = run(core.devtools_send(tab, "Test.fail", {{"x", 1}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "") << "an empty error message stays empty";

  // The limit passed here overrides the general one. The message gives whole seconds rounded down,
  // so 1500 ms reads as 1s.
  EXPECT_EQ(run(core.devtools_call(tab, "Test.silent", {}, 1500ms)).error(),
            "Test.silent timed out after 1s");
  // A call that gave up must leave the table, or calls that are never answered would pile up
  // there.
  EXPECT_EQ(core.pending_calls(), 0u);
  const auto late_id = backend.sent.back().id;
  // The id is no longer in the table, so the late answer is dropped and must not create an entry.
  core.complete_devtools_call(tab, late_id, nlohmann::json(1));  // after its call gave up
  EXPECT_EQ(core.pending_calls(), 0u);

  backend.refuse_posts = true;
  EXPECT_EQ(run(core.devtools_send(tab, "Test.ok", {})).error(), "that tab is gone");
  // The post was refused, so the entry made for its answer has to be taken out again.
  EXPECT_EQ(core.pending_calls(), 0u);
  backend.refuse_posts = false;

  // A tab that goes away fails its calls at once, not at their deadline;
  // a navigation fails only the screenshots in flight.
  core.set_limits([&] {
    auto l = core.limits();
    // Raised so far that a call failing within seconds cannot have failed by its deadline.
    l.call_limit = 60s;
    return l;
  }());
  auto waiter = [&](std::string method) {
    // run() blocks until the call ends, so each call gets a thread of its own. The method is
    // captured by copy because the parameter is gone once waiter returns.
    return std::async(std::launch::async,
                      [&, method] { return run(core.devtools_send(tab, method, {})); });
  };
  auto shot = waiter("Page.captureScreenshot");
  auto script = waiter("Runtime.evaluate");
  // Both calls must be in the table before the navigation is noted, since it can fail only calls
  // that are already there.
  eventually([&] { return core.pending_calls() >= 2; }, 1min);
  core.note_navigation(tab);
  EXPECT_EQ(shot.get().error(), "the page navigated mid-capture");
  // The screenshot is gone from the table and the script's call is still waiting.
  EXPECT_EQ(core.pending_calls(), 1u);
  const auto started = std::chrono::steady_clock::now();
  core.forget_closed_tab(tab);
  EXPECT_EQ(script.get().error(), "the tab closed before answering");
  // Ten seconds leaves room for a slow machine and is still far below the 60 second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto lost = waiter("Runtime.evaluate");
  eventually([&] { return core.pending_calls() >= 1; }, 1min);
  // The text given here becomes the error of each call the tab had open.
  core.fail_tab_calls(tab, "Chromium exited");
  EXPECT_EQ(lost.get().error(), "Chromium exited");
}

TEST_F(AutomationTest, EvaluationValuesAndWhatScriptsThrow) {
  // The order of choice when a script throws: the first line of the exception's description, then
  // the details' text, then a fixed sentence. A result without a value is null, not an error.
  struct Case {
    const char* name;
    nlohmann::json reply;
    Result<nlohmann::json> want;
  } cases[] = {
      {"a value", {{"result", {{"type", "number"}, {"value", 3}}}}, nlohmann::json(3)},
      {"undefined", {{"result", {{"type", "undefined"}}}}, nlohmann::json(nullptr)},
      {"an error's first line",
       {{"exceptionDetails",
         {{"text", "Uncaught"},
          {"exception", {{"description", "Error: nope\n    at <anonymous>:1:7"}}}}}},
       std::unexpected(std::string("Error: nope"))},
      {"text without a description",
       {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"type", "string"}}}}}},
       std::unexpected(std::string("Uncaught"))},
      {"neither",
       {{"exceptionDetails", nlohmann::json::object()}},
       std::unexpected(std::string("the script threw"))},
  };
  const auto tab = backend.add_tab("s", "https://a.test/");
  for (const auto& c : cases) {
    // The answer is set anew in each round and captures the case by reference, which holds because
    // the call ends within the same round.
    backend.answer = [&](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
      // The value itself must come back, not a handle to it, and a promise must be waited for
      // before the answer.
      EXPECT_EQ(m["params"]["returnByValue"], true);
      EXPECT_EQ(m["params"]["awaitPromise"], true);
      return c.reply;
    };
    EXPECT_EQ(run(core.evaluate(tab, "x")), c.want) << c.name;
  }
}

// The script's own evaluation keeps the whole description; a description
// that is no text never falls back to the details' text.
TEST_F(AutomationTest, EvaluateScriptGivesWhatTheScriptThrewWhole) {
  // The same reply shapes as for evaluate(), with two differences: the description keeps its stack
  // lines, and a description of 5 gives the fixed sentence even though the details have a text.
  struct Case {
    const char* name;
    nlohmann::json reply;
    Result<nlohmann::json> want;
  } cases[] = {
      {"a value",
       {{"result", {{"type", "object"}, {"value", {{"w", 800}, {"h", 600}}}}}},
       nlohmann::json({{"w", 800}, {"h", 600}})},
      {"no value", {{"result", {{"type", "undefined"}}}}, nlohmann::json(nullptr)},
      {"a whole description",
       {{"exceptionDetails",
         {{"text", "Uncaught"},
          {"exception", {{"description", "ReferenceError: innerWidth\n    at <anonymous>:1:7"}}}}}},
       std::unexpected(std::string("ReferenceError: innerWidth\n    at <anonymous>:1:7"))},
      {"a description that is no text",
       {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", 5}}}}}},
       std::unexpected(std::string("the script threw"))},
      {"text without a description",
       {{"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"type", "string"}}}}}},
       std::unexpected(std::string("Uncaught"))},
      {"details that are no object",
       {{"exceptionDetails", "odd"}},
       std::unexpected(std::string("the script threw"))},
  };
  const auto tab = backend.add_tab("s", "https://a.test/");
  for (const auto& c : cases) {
    backend.answer = [&](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
      EXPECT_EQ(m["method"], "Runtime.evaluate");
      // The whole params object is compared, so an extra field would fail as well as a missing
      // one.
      EXPECT_EQ(m["params"], nlohmann::json({{"expression", "({ w: innerWidth, h: innerHeight })"},
                                             {"returnByValue", true},
                                             {"awaitPromise", true}}));
      return c.reply;
    };
    EXPECT_EQ(run(core.evaluate_script(tab, "({ w: innerWidth, h: innerHeight })")), c.want)
        << c.name;
  }
}

TEST_F(AutomationTest, TheTabAnActionStartsFrom) {
  // A first action adopts the tab the session's browser shows.
  const auto shown = backend.add_tab("s", "https://a.test/one", true);
  auto tabs = drive("s", action::Tabs{});
  ASSERT_TRUE(tabs.has_value());
  // A line is the tab's id, a star for the tab the agent is on, the short name "t" plus the id,
  // and the address.
  EXPECT_EQ(tabs->output,
            std::to_string(shown) + " * t" + std::to_string(shown) + " \u2014 https://a.test/one");
  EXPECT_EQ(core.pinned_tab("s"), shown);

  // Its tab closed by hand: another tab of the same site is adopted, the
  // one the browser shows when it is among them.
  const auto other_site = backend.add_tab("s", "https://b.test/", true);
  // 443 is the default port of https, so this address has the same origin as the first tab's.
  const auto same_site = backend.add_tab("s", "https://a.test:443/two");
  const auto also = backend.add_tab("s", "https://a.test/three");
  {
    std::lock_guard lock(backend.mutex);
    // Erased straight from the backend, without telling the core, as when the user closes the tab
    // by hand. The core finds out at its next action.
    backend.tabs.erase(shown);
  }
  ASSERT_TRUE(drive("s", action::Wait{.load = "load"}).has_value());
  // The shown tab is b.test, so none of the two a.test tabs is preferred and the later one wins.
  EXPECT_EQ(core.pinned_tab("s"), also) << "the last of them";
  {
    std::lock_guard lock(backend.mutex);
    backend.tabs.erase(also);
    backend.shown["s"] = same_site;
  }
  ASSERT_TRUE(drive("s", action::Wait{.load = "load"}).has_value());
  EXPECT_EQ(core.pinned_tab("s"), same_site);

  // None of its site left: its address opens again in a new tab.
  core.forget_closed_tab(same_site);
  {
    std::lock_guard lock(backend.mutex);
    backend.tabs.erase(same_site);
  }
  ASSERT_TRUE(drive("s", action::Wait{.load = "load"}).has_value());
  // The address is reopened as it was written, with its explicit port.
  EXPECT_EQ(backend.opened.back(), "https://a.test:443/two");
  auto reopened = core.pinned_tab("s");
  ASSERT_TRUE(reopened.has_value());
  // The b.test tab is still open but must not stand in for the lost one.
  EXPECT_NE(*reopened, other_site);

  // Closed by the agent: nothing is adopted, other tabs or not.
  auto closed = drive("s", action::Close{});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->output, "closed tab " + std::to_string(*reopened));
  EXPECT_EQ(drive("s", action::Eval{"1"}).error(), kNoTab);
  EXPECT_EQ(drive("s", action::Reload{}).error(), kNoTab);

  // An open navigates the agent's own tab while it lasts, else opens one.
  ASSERT_TRUE(drive("s", action::Open{"https://c.test/"}).has_value());
  const auto own = core.pinned_tab("s");
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(drive("s", action::Open{"https://c.test/again"}).has_value());
  // The pin has not moved: the second open changed the address of the same tab.
  EXPECT_EQ(core.pinned_tab("s"), own);
  EXPECT_EQ(backend.tab_state(*own)->url, "https://c.test/again");
  // The address goes to the browser as given: it reads it as the check did.
  ASSERT_TRUE(drive("s", action::Open{" about:blank "}).has_value());
  EXPECT_EQ(backend.opened.back(), " about:blank ");
  // Each run is told before and after, with the tab it ends on.
  ASSERT_GE(backend.events.size(), 2u);
  auto before = backend.events[backend.events.size() - 2].second;
  auto after = backend.events.back().second;
  EXPECT_EQ(before["verb"], "open");
  EXPECT_EQ(before["tab"], *own);
  // The event after a run repeats the run's number and has a null verb, which is how it differs
  // from the one before.
  EXPECT_EQ(after,
            (nlohmann::json{
                {"sessionId", "s"}, {"run", before["run"]}, {"tab", *own}, {"verb", nullptr}}));
}

// An action on a page still loading waits for it first; one that never
// ends loading fails with the wait's text, and a tab-management action does
// not wait at all.
TEST_F(AutomationTest, AnActionWaitsForItsPageToFinishLoading) {
  Limits limits;
  // No extra settling time and a short load wait keep the failing case quick, while the call limit
  // stays well above both.
  limits.settle = 0ms;
  limits.call_limit = 30s;
  limits.load_wait = 1s;
  core.set_limits(limits);
  const auto tab = backend.add_tab("s", "https://a.test/", true);
  // Atomic because the answer may run on another thread than the one that reads the count.
  std::atomic<int> evaluations = 0;
  backend.answer = [&](const nlohmann::json&) -> std::optional<Result<nlohmann::json>> {
    ++evaluations;
    return nlohmann::json{{"result", {{"type", "number"}, {"value", 7}}}};
  };
  auto set_loading = [&](bool loading) {
    std::lock_guard lock(backend.mutex);
    backend.tabs[tab].state.loading = loading;
  };

  set_loading(true);
  EXPECT_EQ(drive("s", action::Eval{"7"}).error(), "the page is still loading after 1s");
  EXPECT_EQ(evaluations, 0) << "nothing reaches a page that is still loading";
  // Listing tabs works while the page is loading, so the agent can still look around or leave a
  // page that hangs.
  auto tabs = drive("s", action::Tabs{});
  EXPECT_TRUE(tabs.has_value()) << tabs.error();
  evaluations = 0;  // what listing the tabs asked of the page

  limits.load_wait = 60s;  // only the upper bound of a wait that ends on the page
  core.set_limits(limits);
  // The action blocks until the page is loaded, so it needs its own thread while this one ends the
  // loading.
  auto pending = std::async(std::launch::async, [&] { return drive("s", action::Eval{"7"}); });
  // The session is marked active once the action has begun. Checking the count before that would
  // prove nothing about the wait.
  eventually([&] { return core.session_is_active("s"); }, 1min);
  EXPECT_EQ(evaluations, 0);
  set_loading(false);
  auto done = pending.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  // Exactly one: the wait itself evaluates nothing in the page, and the script is not sent twice.
  EXPECT_EQ(evaluations, 1);
}

// Each backend's automation numbers its own runs, from 1: the two share
// no counter.
TEST_F(AutomationTest, EachBackendNumbersItsOwnRunsFromOne) {
  testing::FakeBackend other_backend;
  Automation other{other_backend};
  // The fake gets a pointer to the automation it serves, which in turn holds a reference to the
  // fake, so both must live until the end of the test.
  other_backend.core = &other;
  backend.add_tab("s", "https://a.test/", true);
  other_backend.add_tab("t", "https://b.test/", true);
  // Takes the number from the last event, which belongs to the run that has just ended.
  auto run_of = [](testing::FakeBackend& b) {
    std::lock_guard lock(b.mutex);
    return b.events.back().second["run"].get<std::uint64_t>();
  };
  std::vector<std::uint64_t> mine;
  std::vector<std::uint64_t> others;
  // The runs alternate on purpose: a shared counter would give 1, 3 and 2, 4 in place of 1, 2 for
  // both.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(drive("s", action::Tabs{}).has_value());
    mine.push_back(run_of(backend));
    ASSERT_TRUE(run(other.drive_browser("t", action::Tabs{})).has_value());
    others.push_back(run_of(other_backend));
  }
  EXPECT_EQ(mine, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(others, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(AutomationTest, TheDrivenMarkLastsAsLongAsTheAction) {
  const auto tab = backend.add_tab("s", "https://a.test/", true);
  std::vector<bool> active_during;
  backend.answer = [&](const nlohmann::json&) -> std::optional<Result<nlohmann::json>> {
    // Read from inside the evaluation, the one moment at which the action is certainly under way.
    active_during.push_back(core.session_is_active("s"));
    return std::unexpected(std::string("boom"));
  };
  EXPECT_EQ(drive("s", action::Eval{"1"}).error(), "boom");
  EXPECT_EQ(active_during, std::vector<bool>{true});
  EXPECT_FALSE(core.session_is_active("s")) << "released after a failure too";

  // Two at once: marked until both end.
  backend.answer = nullptr;
  auto one = std::async(std::launch::async, [&] { return drive("s", action::Eval{"1"}); });
  auto two = std::async(std::launch::async, [&] { return drive("s", action::Eval{"2"}); });
  // Both scripts must be waiting before the tab's calls are failed, or the later one would be left
  // open until its limit.
  eventually([&] { return core.pending_calls() >= 2; }, 1min);
  core.fail_tab_calls(tab, "first");
  (void)one.get();
  (void)two.get();
  // Checked after both get() calls, so each action has ended and released its share of the mark.
  EXPECT_FALSE(core.session_is_active("s"));
}

TEST_F(AutomationTest, TheConsoleKeepsTheLast200AndIsDrainedByEachRead) {
  const auto tab = backend.add_tab("s", "https://a.test/", true);
  // Level 1 is an error and 0 is not, so m150 is the only error. The 201st message pushes out m1.
  for (int i = 1; i <= 201; ++i)
    core.push_console_message(tab, i == 150 ? 1 : 0, "m" + std::to_string(i));
  // This read leaves the messages in place: the errors action below still finds m150.
  auto kept = core.console_messages(tab);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().text, "m2");
  // Only errors are shown, but the read drains the whole list. The 199 other messages go with it,
  // which is why the console is empty next.
  auto errors = drive("s", action::Errors{});
  ASSERT_TRUE(errors.has_value());
  EXPECT_EQ(errors->output, "[error] m150");
  EXPECT_EQ(errors->data, (nlohmann::json{{{"level", "error"}, {"text", "m150"}}}));
  EXPECT_EQ(drive("s", action::Console{})->output, "nothing logged");
  EXPECT_EQ(drive("s", action::Errors{})->output, "no errors");
  core.push_console_message(tab, 0, "later");
  // The messages go with the tab, so a closed tab leaves none behind.
  core.forget_closed_tab(tab);
  EXPECT_TRUE(core.console_messages(tab).empty());
}

TEST(AutomationTexts, OpenableAddressesAndOrigins) {
  // http, https and about:blank are accepted. Outer spaces are trimmed, tabs and line breaks
  // inside are dropped, and backslashes count as slashes. An address that does not parse names the
  // reason, while one that parses with another scheme names that scheme.
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://a.test/x", ""},
      {"HTTP://A.test", ""},
      {" about:blank ", ""},
      {"example.com", R"("example.com" is not a URL: relative URL without a base)"},
      {"file:///etc/passwd", "only http and https pages can be opened from here, not file:"},
      {"javascript:alert(1)", "only http and https pages can be opened from here, not javascript:"},
      {"about:config", "only http and https pages can be opened from here, not about:"},
      // Read as a browser reads an address.
      {"https://a.test/a b?q=x|y#z w", ""},
      {"https://\xe4\xbe\x8b\xe3\x81\x88.jp/", ""},
      {"http:a.test", ""},
      {"https:\\\\a.test\\x", ""},
      {"  https://a.test/  ", ""},
      {"https://a.\ttest/\nx", ""},
      {"https://user:pw@a.test:8443/", ""},
      {"https://[::1]:3000/", ""},
      {"http://0x7f.1/", ""},
      {"https://a.test:/", ""},
      {"1http://a.test", R"("1http://a.test" is not a URL: relative URL without a base)"},
      {"http://a b/", R"("http://a b/" is not a URL: invalid domain character)"},
      {"https://a<b/", R"("https://a<b/" is not a URL: invalid domain character)"},
      {"https://", R"("https://" is not a URL: empty host)"},
      {"https://user@/", R"("https://user@/" is not a URL: empty host)"},
      {"https://a.test:65536/", R"("https://a.test:65536/" is not a URL: invalid port number)"},
      {"https://a.test:8x/", R"("https://a.test:8x/" is not a URL: invalid port number)"},
      {"https://[::1/", R"("https://[::1/" is not a URL: invalid IPv6 address)"},
      {"https://1.2.3.256/", R"("https://1.2.3.256/" is not a URL: invalid IPv4 address)"},
      {"https://xn--a.test/",
       R"("https://xn--a.test/" is not a URL: invalid international domain name)"},
      {"ftp://a.test/f", "only http and https pages can be opened from here, not ftp:"},
  };
  for (const auto& c : cases) {
    auto checked = check_openable_url(c.address);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.address;
  }

  // Two addresses match when scheme, host and port are equal after parsing, with the default port
  // filled in. An address without a host or one that does not parse matches nothing, not even
  // itself. In "0x7f.1" the first part is 127 and the last fills the other three bytes, giving
  // 127.0.0.1.
  struct Pair {
    std::string a, b;
    bool same;
  } pairs[] = {
      {"https://a.test/x", "https://a.test:443/y?z", true},
      {"http://a.test/", "http://A.TEST:80/", true},
      {"http://a.test/", "https://a.test/", false},
      {"http://a.test:8080/", "http://a.test/", false},
      {"http://a.test/", "http://b.test/", false},
      {"about:blank", "about:blank", false},
      {"a.test", "a.test", false},
      {"http:a.test/x", "http://A.test:80/", true},
      {"https://\xe4\xbe\x8b\xe3\x81\x88.jp/", "https://xn--r8jz45g.jp/x", true},
      {"http://0x7f.1/", "http://127.0.0.1/", true},
      {"http://a b/", "http://a b/", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(same_origin(p.a, p.b), p.same) << p.a << " " << p.b;
}

TEST(AutomationTexts, LocatorsAsAnswersNameThem) {
  struct Case {
    Locator at;
    std::string shown;
  } cases[] = {
      {locator::Target{"#go"}, "#go"},
      {locator::Role{"button", std::nullopt, false}, "button"},
      {locator::Role{"button", "Sign in", true}, "button \"Sign in\""},
      {locator::Text{"Hello", false}, "text \"Hello\""},
      {locator::Label{"Email", false}, "label \"Email\""},
      {locator::Placeholder{"Search", false}, "placeholder \"Search\""},
      {locator::Alt{"logo", true}, "alt \"logo\""},
      {locator::Title{"tip", false}, "title \"tip\""},
      {locator::TestId{"x\"y"}, "testid x\"y"},
      {locator::Nth{"li", -1}, "li[-1]"},
  };
  // The kind of locator comes first and the text follows in quotes; the exact flag is not shown. A
  // test id is printed bare, so its own quote stays as it is, and an index of -1 is shown as
  // given.
  for (const auto& c : cases) EXPECT_EQ(describe_locator(c.at), c.shown);
}

TEST(AutomationTexts, LongAnswersAreCutAtACharacterBoundary) {
  // Exactly 40000 bytes is still within the limit, so nothing is cut or added.
  EXPECT_EQ(truncate_for_answer(std::string(40000, 'a')), std::string(40000, 'a'));
  EXPECT_EQ(truncate_for_answer(std::string(50000, 'a')),
            std::string(40000, 'a') + "\n\u2026 [10000 more characters]");
  // "é" is two bytes: the one across the limit goes whole.
  std::string text = std::string(39999, 'a') + "\u00e9" + "bc";
  // The "é" takes bytes 40000 and 40001, one on each side of the limit, so the cut moves back
  // before it. What was left out is counted in characters: "é", "b" and "c" are 3, though they
  // take 4 bytes.
  EXPECT_EQ(truncate_for_answer(text), std::string(39999, 'a') + "\n\u2026 [3 more characters]");
}

}  // namespace
}  // namespace nolm::browser::automation
