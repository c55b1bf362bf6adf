// Agents' browser actions through the headless build of the automation, on
// Debian's Chromium and the test site (run inside a network namespace with
// only loopback; see CMakeLists.txt). Each test has its own session, so its
// own Chromium and profile, closed with it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "browser/automation/state.h"
#include "events/event_sink.h"
#include "headless/automation.h"
#include "headless/tab_ops.h"
#include "headless/tab_records.h"
#include "headless_fixture.h"
#include "real_chromium.h"

namespace nolm::headless {
namespace {

using namespace testing;
using browser::BrowserAction;
using browser::automation::BrowserAnswer;
using json = nlohmann::json;
namespace action = browser::action;
namespace locator = browser::locator;

const std::string kNoTab =
    "you have no tab open in this session's browser; `nolm browser open <url>` first";

// A loopback port nothing listens on: bound, then let go.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RealChromiumAutomationTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    if (!loopback_only()) GTEST_SKIP() << "runs as headless.loopback_only";
    HeadlessTest::SetUp();
    saved_limits_ = automation().limits();
    // Short where a test waits for the limit itself; the others keep a margin
    // for a loaded machine.
    auto limits = saved_limits_;
    limits.appear_wait = std::chrono::seconds(10);
    automation().set_limits(limits);
    id = session();
  }
  void TearDown() override {
    if (!id.empty()) automation().set_limits(saved_limits_);
    HeadlessTest::TearDown();
  }

  void limit(const std::function<void(browser::automation::Limits&)>& change) {
    auto limits = automation().limits();
    change(limits);
    automation().set_limits(limits);
  }

  Result<BrowserAnswer> drive(BrowserAction action, std::optional<std::string> as = {}) {
    return run(automation().drive_browser(as.value_or(id), std::move(action)));
  }
  // The output of an action that must succeed.
  std::string out(BrowserAction action, std::optional<std::string> as = {}) {
    auto done = drive(std::move(action), std::move(as));
    EXPECT_TRUE(done.has_value()) << done.error();
    return done ? done->output : "(failed: " + done.error() + ")";
  }
  std::string error(BrowserAction action, std::optional<std::string> as = {}) {
    auto done = drive(std::move(action), std::move(as));
    EXPECT_FALSE(done.has_value()) << done->output;
    return done ? "(answered: " + done->output + ")" : done.error();
  }
  std::string text_of(browser::Locator at) {
    return out(action::Get{browser::get::Text{}, std::move(at)});
  }
  std::string count_of(browser::Locator at) {
    return out(action::Get{browser::get::Count{}, std::move(at)});
  }

  TestSite site;
  std::string id;
  browser::automation::Limits saved_limits_;
};

browser::Locator css(std::string selector) { return locator::Target{std::move(selector)}; }

TEST_F(RealChromiumAutomationTest, OpeningPagesAndWhatIsRefused) {
  // Nothing is opened for an address that is refused.
  EXPECT_EQ(error(action::Open{"example.com"}),
            R"("example.com" is not a URL: relative URL without a base)");
  EXPECT_EQ(error(action::Open{"file:///etc/passwd"}),
            "only http and https pages can be opened from here, not file:");
  EXPECT_EQ(out(action::Tabs{}), "no tabs");

  // A failed first open: the new tab shows Chromium's error page, and stays.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  EXPECT_EQ(error(action::Open{refused}),
            "could not open " + refused + ": net::ERR_CONNECTION_REFUSED");
  ASSERT_EQ(list_tabs(id).size(), 1u);
  const auto tab = list_tabs(id)[0].id;
  EXPECT_EQ(automation().pinned_tab(id), tab);

  auto opened = drive(action::Open{site.url("form.html")});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->output, "Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(opened->data, (json{{"url", site.url("form.html")}, {"title", "Form"}}));

  // The pinned tab is navigated: Chromium's own refusal names the error.
  EXPECT_EQ(error(action::Open{refused}),
            "could not open " + refused + ": net::ERR_CONNECTION_REFUSED");
  EXPECT_TRUE(error(action::Open{"http://10.1.2.3/"})
                  .starts_with("could not open http://10.1.2.3/: net::ERR_"));
  EXPECT_EQ(out(action::Open{" about:blank "}), "about:blank \u2014 about:blank");
  EXPECT_EQ(out(action::Open{site.url("locators.html")}),
            "Locators \u2014 " + site.url("locators.html"));
  ASSERT_EQ(list_tabs(id).size(), 1u) << "one tab, navigated each time";
  EXPECT_EQ(list_tabs(id)[0].id, tab);

  // Another session's first action adopts the tab its browser shows.
  auto other = session();
  auto shown = run(open_headless_tab(std::nullopt, other, site.url("form.html")));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  set_current_tab(other, *shown);
  EXPECT_EQ(out(action::Wait{.load = "load"}, other),
            "loaded: Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(automation().pinned_tab(other), *shown);
}

// Only the embedded build shows the driven mark in the window; the headless
// one has no window to show it in, so its runs emit nothing.
TEST_F(RealChromiumAutomationTest, TheHeadlessBuildEmitsNoEvents) {
  events::EventCapture capture;
  EXPECT_EQ(out(action::Open{site.url("form.html")}), "Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(out(action::Get{browser::get::Title{}}), "Form");
  EXPECT_EQ(error(action::Open{"example.com"}),
            R"("example.com" is not a URL: relative URL without a base)");
  for (const auto& e : capture.events()) ADD_FAILURE() << e.name << " " << e.payload;
}

TEST_F(RealChromiumAutomationTest, TabsTheirListAndAKilledBrowser) {
  EXPECT_EQ(drive(action::Tabs{})->data, json::array());
  EXPECT_EQ(error(action::Get{browser::get::Title{}, std::nullopt}), kNoTab);
  const auto first = out(action::TabNew{site.url("form.html")});
  ASSERT_TRUE(first.ends_with(" Form \u2014 " + site.url("form.html"))) << first;
  const auto one = std::stoi(first);
  auto second = drive(action::TabNew{});
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto two = second->data["id"].get<std::int32_t>();
  EXPECT_EQ(second->output, std::to_string(two) + " about:blank \u2014 about:blank");
  EXPECT_EQ(out(action::Tabs{}), std::to_string(one) + "   Form \u2014 " + site.url("form.html") +
                                     "\n" + std::to_string(two) +
                                     " * about:blank \u2014 about:blank");
  EXPECT_EQ(out(action::TabSwitch{one}), "Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(out(action::Get{browser::get::Title{}, std::nullopt}), "Form");

  // Another session's tab is no tab here.
  auto other = session();
  auto theirs = run(open_headless_tab(std::nullopt, other, "about:blank"));
  ASSERT_TRUE(theirs.has_value());
  const std::string not_here =
      "no tab " + std::to_string(*theirs) + " in this session; `nolm browser tab` lists them";
  EXPECT_EQ(error(action::TabSwitch{*theirs}), not_here);
  EXPECT_EQ(error(action::TabClose{*theirs}), not_here);

  EXPECT_EQ(out(action::TabClose{two}), "closed tab " + std::to_string(two));

  // A browser killed mid-action fails it; the next action reopens the tab
  // in place, at its last address.
  limit([](auto& l) { l.call_limit = std::chrono::seconds(60); });
  auto pending =
      std::async(std::launch::async, [&] { return drive(action::Eval{"new Promise(() => {})"}); });
  ASSERT_TRUE(eventually([&] { return automation().pending_calls() > 0; }));
  auto pids = chromium_pids(home / "browser" / id);
  ASSERT_FALSE(pids.empty());
  for (int pid : pids) ::kill(pid, SIGKILL);
  auto killed = pending.get();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "Chromium exited");
  ASSERT_TRUE(eventually([&] { return list_tabs(id)[0].discarded; }));
  EXPECT_EQ(out(action::Tabs{}), std::to_string(one) + " * Form \u2014 " + site.url("form.html") +
                                     " (discarded, reloads when used)");
  EXPECT_EQ(out(action::Get{browser::get::Url{}, std::nullopt}), site.url("form.html"));
  EXPECT_EQ(out(action::Eval{"document.title"}), "Form");
  ASSERT_EQ(list_tabs(id).size(), 1u);
  EXPECT_EQ(list_tabs(id)[0].id, one);

  // Once the agent closed its tab, other tabs are not its own.
  ASSERT_TRUE(drive(action::TabNew{site.url("late.html")}).has_value());
  EXPECT_TRUE(out(action::Close{}).starts_with("closed tab "));
  EXPECT_EQ(list_tabs(id).size(), 1u);
  EXPECT_EQ(error(action::Get{browser::get::Title{}, std::nullopt}), kNoTab);
  EXPECT_EQ(error(action::Back{}), kNoTab);
}

TEST_F(RealChromiumAutomationTest, Snapshots) {
  ASSERT_TRUE(drive(action::Open{site.url("form.html")}).has_value());
  const std::string head = "Form \u2014 " + site.url("form.html") + "\n";
  // The options of a closed list take no room, so they are not listed.
  EXPECT_EQ(out(action::Snapshot{}), head +
                                         "form \"Name one two ok Send\"\n"
                                         "@e1 textbox \"Name\"\n"
                                         "@e2 combobox \"one two\" value=\"one\"\n"
                                         "@e3 checkbox \"ok\" [ ]\n"
                                         "@e4 button \"Send\"");
  EXPECT_EQ(out(action::Get{browser::get::Text{}, css("@e4")}), "Send");
  EXPECT_EQ(out(action::Snapshot{.interactive = true, .selector = "form label + select + label"}),
            head + "@e1 checkbox \"ok\" [ ]");
  EXPECT_EQ(out(action::Is{browser::Is::Checked, css("@e1")}), "false") << "renumbered";
  EXPECT_EQ(out(action::Get{browser::get::Count{}, css("@e4")}), "0") << "the old refs are gone";
  auto missing = drive(action::Snapshot{.selector = "#nope"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->output, "nothing matches #nope");
  EXPECT_EQ(missing->data, (json{{"snapshot", "nothing matches #nope"}}));

  ASSERT_TRUE(drive(action::Open{site.url("locators.html")}).has_value());
  auto compact = out(action::Snapshot{.compact = true});
  EXPECT_NE(compact.find("\nheading \"Locators\"\n@e1 button \"Save changes\"\n@e2 button "
                         "\"Save\"\n@e3 button \"Off\" [disabled]\n"),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find("@e4 textbox \"Email address\" value=\"a@b.c\""), std::string::npos)
      << compact;
  EXPECT_NE(compact.find(" \u2192 " + site.url("locators.html#one")), std::string::npos);
  EXPECT_NE(compact.find("checkbox \"\" [checked]\n@e11 checkbox \"\" [ ]"), std::string::npos)
      << compact;
  EXPECT_EQ(compact.find("Shadow button"), std::string::npos);
  EXPECT_EQ(compact.find("hidden words"), std::string::npos);
  EXPECT_EQ(out(action::Get{browser::get::Text{}, css("@e3")}), "Off");
  ASSERT_TRUE(drive(action::Reload{}).has_value());
  EXPECT_EQ(error(action::Get{browser::get::Text{}, css("@e3")}), "nothing matches @e3");

  ASSERT_TRUE(drive(action::Open{site.url("links.html")}).has_value());
  auto many = drive(action::Snapshot{.interactive = true});
  ASSERT_TRUE(many.has_value());
  EXPECT_TRUE(many->output.ends_with("\n@e400 link \"link 400\" \u2192 " +
                                     site.url("links.html#400") +
                                     "\n\u2026 more elements not listed"))
      << many->output.substr(many->output.size() - 200);
}

TEST_F(RealChromiumAutomationTest, LocatorsReadTheDocumentItself) {
  ASSERT_TRUE(drive(action::Open{site.url("locators.html")}).has_value());
  struct Case {
    browser::Locator at;
    std::string count;
    std::string text;  // of the first match; empty when none
  } cases[] = {
      {locator::Role{"button", "save", false}, "2", "Save changes"},
      {locator::Role{"button", "Save", true}, "1", "Save"},
      {locator::Role{"button", std::nullopt, false}, "3", "Save changes"},
      {locator::Text{"quick brown", false}, "1", "the quick brown fox"},
      {locator::Text{"the quick brown fox", true}, "1", "the quick brown fox"},
      {locator::Label{"email", false}, "1", ""},
      {locator::Label{"Loose label", true}, "1", "aria target"},
      {locator::Placeholder{"search", false}, "1", ""},
      {locator::Alt{"logo", false}, "1", ""},
      {locator::Title{"Helpful tip", true}, "1", "tip"},
      {locator::TestId{"alpha"}, "1", "alpha"},
      {locator::TestId{"beta"}, "1", "beta"},
      {locator::Nth{"nav a", -1}, "1", "three"},
      {locator::Nth{"nav a", 0}, "1", "one"},
      {locator::Nth{"nav a", 3}, "0", ""},
      {locator::Text{"Shadow button", false}, "0", ""},
      {locator::Role{"button", "Framed", false}, "0", ""},
      {css("#inside"), "0", ""},
      {css("#framed"), "0", ""},
      {locator::Text{"hidden words", false}, "0", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = browser::describe_locator(c.at);
    EXPECT_EQ(count_of(c.at), c.count) << shown;
    if (c.count == "0") {
      EXPECT_EQ(error(action::Get{browser::get::Text{}, c.at}), "nothing matches " + shown);
    } else if (!c.text.empty()) {
      EXPECT_EQ(text_of(c.at), c.text) << shown;
    }
  }
  EXPECT_EQ(error(action::Get{browser::get::Text{}, locator::Nth{"a", 3}}), "nothing matches a[3]");
  EXPECT_EQ(out(action::Get{browser::get::Value{}, locator::Label{"email", false}}), "a@b.c");
  EXPECT_EQ(out(action::Get{browser::get::Attr{"id"}, locator::Placeholder{"search", false}}),
            "search");
  EXPECT_EQ(out(action::Get{browser::get::Attr{"id"}, locator::Alt{"logo", false}}), "logo");

  // Where a pointer would land: the element's centre, unless something
  // else is on top.
  auto& core = automation();
  const auto tab = *core.current_tab(id);
  auto point = [&](browser::Locator at) {
    return run(browser::automation::point_of(core, tab, at));
  };
  auto save = point(css("#save"));
  ASSERT_TRUE(save.has_value()) << save.error();
  EXPECT_GT(save->x, 0);
  ASSERT_TRUE(drive(action::Open{site.url("modal.html")}).has_value());
  EXPECT_EQ(point(css("#under")).error(), "#under is covered by <div#modal>");
  EXPECT_EQ(point(css("#unseen")).error(), "#unseen is not visible");
  EXPECT_EQ(point(css("#none")).error(), "nothing matches #none");
}

TEST_F(RealChromiumAutomationTest, ReadingValuesAndStates) {
  ASSERT_TRUE(drive(action::Open{site.url("locators.html")}).has_value());
  auto page = out(action::Get{browser::get::Text{}, std::nullopt});
  EXPECT_TRUE(page.starts_with("Locators\nSave changes")) << page;
  EXPECT_EQ(out(action::Get{browser::get::Title{}, std::nullopt}), "Locators");
  EXPECT_EQ(out(action::Get{browser::get::Url{}, std::nullopt}), site.url("locators.html"));
  auto empty = drive(action::Get{browser::get::Value{}, css("#words")});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->output, "null");
  EXPECT_EQ(empty->data, (json{{"value", nullptr}}));
  auto box = drive(action::Get{browser::get::Box{}, css("#square")});
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->data["value"]["width"], 12);
  EXPECT_TRUE(box->output.starts_with("{\"height\":8,\"width\":12,\"x\":")) << box->output;
  EXPECT_EQ(out(action::Get{browser::get::Html{}, css("#ta")}),
            R"(<div id="ta" data-testid="alpha">alpha</div>)");

  struct Case {
    browser::Is what;
    std::string selector;
    bool yes;
  } cases[] = {
      {browser::Is::Visible, "#save", true},     {browser::Is::Visible, "#hidden", false},
      {browser::Is::Enabled, "#save", true},     {browser::Is::Enabled, "#off", false},
      {browser::Is::Checked, "#agree", true},    {browser::Is::Checked, "#later", false},
      {browser::Is::Visible, "#nothing", false},
  };
  for (const auto& c : cases) {
    auto is = drive(action::Is{c.what, css(c.selector)});
    ASSERT_TRUE(is.has_value()) << is.error();
    EXPECT_EQ(is->output, c.yes ? "true" : "false") << c.selector;
    EXPECT_EQ(is->data, (json{{"value", c.yes}})) << c.selector;
  }

  ASSERT_TRUE(drive(action::Open{site.url("long.html")}).has_value());
  auto long_text = drive(action::Get{browser::get::Text{}, css("#long")});
  ASSERT_TRUE(long_text.has_value());
  EXPECT_EQ(long_text->output, std::string(40000, 'a') + "\n\u2026 [10000 more characters]");
  EXPECT_EQ(long_text->data["value"], std::string(50000, 'a'));
}

TEST_F(RealChromiumAutomationTest, WaitingEvaluatingAndTheConsole) {
  ASSERT_EQ(out(action::Open{site.url("late.html")}), "Late \u2014 " + site.url("late.html"));
  limit([](auto& l) { l.wait_cap = std::chrono::milliseconds(300); });
  EXPECT_EQ(out(action::Wait{.ms = 90000}), "waited 300ms");
  EXPECT_EQ(out(action::Wait{.selector = "#late", .ms = 5}), "waited 5ms") << "ms decides";
  EXPECT_EQ(out(action::Wait{.selector = "#late"}), "#late is there");
  EXPECT_EQ(out(action::Wait{.url = "#arrived"}), "#arrived is there");
  EXPECT_EQ(out(action::Wait{.text = "arrived late"}), "arrived late is there");
  ASSERT_TRUE(drive(action::Snapshot{}).has_value());
  EXPECT_EQ(out(action::Wait{.selector = "@e1"}), "@e1 is there");
  EXPECT_EQ(out(action::Wait{.load = "load"}),
            "loaded: Late \u2014 " + site.url("late.html#arrived"));
  EXPECT_EQ(error(action::Wait{.load = "networkidle"}),
            "wait --load takes `load`; nothing here measures networkidle");
  EXPECT_EQ(error(action::Wait{}),
            "wait for what? a selector, --url, --text, --load or a number of ms");
  limit([](auto& l) { l.appear_wait = std::chrono::seconds(1); });
  EXPECT_EQ(error(action::Wait{.selector = "#never"}), "#never did not appear within 1s");
  EXPECT_EQ(error(action::Wait{.selector = "[[bad"}), "[[bad did not appear within 1s");

  EXPECT_EQ(out(action::Eval{"document.title"}), "Late");
  EXPECT_EQ(out(action::Eval{"undefined"}), "undefined");
  EXPECT_EQ(out(action::Eval{"null"}), "undefined");
  auto object = drive(action::Eval{"({a: 1, b: [true, 'x']})"});
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->output, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(object->data, (json{{"value", {{"a", 1}, {"b", {true, "x"}}}}}));
  EXPECT_EQ(error(action::Eval{"throw new Error('nope')"}), "Error: nope");
  EXPECT_EQ(error(action::Eval{"Promise.reject(new Error('nope'))"}), "Error: nope");
  limit([](auto& l) { l.call_limit = std::chrono::seconds(1); });
  EXPECT_EQ(error(action::Eval{"new Promise(() => {})"}), "Runtime.evaluate timed out after 1s");
  limit([&](auto& l) { l.call_limit = saved_limits_.call_limit; });

  // The console is drained by each read; errors keep only the errors.
  ASSERT_TRUE(drive(action::Open{site.url("console.html")}).has_value());
  const auto tab = *automation().current_tab(id);
  ASSERT_TRUE(eventually([&] { return automation().console_messages(tab).size() == 3; }));
  auto logged = drive(action::Console{});
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->output.substr(0, logged->output.find("\n[error] Error: uncaught here")),
            "[log] 1 a true\n[error] bad thing");
  EXPECT_EQ(logged->data[0], (json{{"level", "log"}, {"text", "1 a true"}}));
  EXPECT_EQ(out(action::Console{}), "nothing logged");
  ASSERT_TRUE(drive(action::Eval{"console.log('only a log'); true"}).has_value());
  ASSERT_TRUE(eventually([&] { return automation().console_messages(tab).size() == 1; }));
  auto errors = drive(action::Errors{});
  EXPECT_EQ(errors->output, "no errors");
  EXPECT_EQ(errors->data, json::array());
  EXPECT_EQ(out(action::Console{}), "nothing logged") << "the log went with the errors' read";
  ASSERT_TRUE(
      drive(action::Eval{"for (let i = 1; i <= 201; i++) console.log('m' + i); true"}).has_value());
  ASSERT_TRUE(eventually([&] {
    auto kept = automation().console_messages(tab);
    return !kept.empty() && kept.back().text == "m201";
  }));
  auto kept = drive(action::Console{});
  EXPECT_EQ(kept->data.size(), 200u);
  EXPECT_EQ(kept->data[0]["text"], "m2");
}

TEST_F(RealChromiumAutomationTest, APageThatNeverLoads) {
  limit([](auto& l) { l.load_wait = std::chrono::seconds(2); });
  EXPECT_EQ(error(action::Open{site.url("never")}), "the page is still loading after 2s");
  ASSERT_EQ(list_tabs(id).size(), 1u) << "the tab stays open";
  EXPECT_EQ(automation().pinned_tab(id), list_tabs(id)[0].id);
  limit([&](auto& l) { l.load_wait = saved_limits_.load_wait; });
  EXPECT_EQ(out(action::Open{site.url("form.html")}), "Form \u2014 " + site.url("form.html"));
}

}  // namespace
}  // namespace nolm::headless
