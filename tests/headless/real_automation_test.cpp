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

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser_automation/state.h"
#include "events/event_sink.h"
#include "headless/automation.h"
#include "headless/launch.h"
#include "headless/tab_ops.h"
#include "headless/tab_records.h"
#include "headless_fixture.h"
#include "real_chromium.h"
#include "records/session_index_item.h"
#include "runtime/child_process.h"
#include "store/session_index.h"

namespace nolm::headless {
namespace {

using namespace testing;
using browser::BrowserAction;
using browser::automation::BrowserAnswer;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace action = browser::action;
namespace locator = browser::locator;

// The refusal for a page action when the session's agent has no tab to work on. It is expected
// word for word in two states: before a first tab exists, and after the agent closed its own tab
// while another one is still open.
const std::string kNoTab =
    "you have no tab open in this session's browser; `nolm browser open <url>` first";

// A loopback port nothing listens on: bound, then let go.
int closed_port() {
  // Binding claims a port but `listen` is not called, so a connection to it is refused rather than
  // left hanging. The tests rely on that to get net::ERR_CONNECTION_REFUSED from Chromium.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces zero the whole struct, the port included, and binding to port 0 makes the kernel
  // pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // `getsockname` reads this as the room in the buffer and writes back the length used, so it has
  // to hold the full size before the call.
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  // The port is kept in network byte order. Port 8080 is stored as the bytes 1F 90, which a
  // little-endian machine would read as 36895 without the swap.
  return ntohs(addr.sin_port);
}

// Runs actions against a real Chromium under a session made for the test. `drive` sends an action,
// `out` and `error` wrap it with the outcome expected, and `limit` shortens a wait for tests that
// run into it. Limits belong to the one shared automation object, so they are saved in `SetUp` and
// put back in `TearDown`.
class RealChromiumAutomationTest : public HeadlessTest {
 protected:
  // The order matters: the skips come first, then the base set-up, then the limits are saved, and
  // the session id is made last. A non-empty `id` therefore tells `TearDown` that `saved_limits_`
  // holds real values.
  void SetUp() override {
    // GTEST_SKIP returns from `SetUp` at once, and GoogleTest still calls `TearDown` afterwards,
    // with `id` empty.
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
    // After a skip `saved_limits_` was not filled in, and writing it back would replace the
    // automation's limits with default-constructed ones.
    if (!id.empty()) automation().set_limits(saved_limits_);
    HeadlessTest::TearDown();
  }

  // Reads the present limits, lets the caller change some, and stores the result, so fields the
  // lambda leaves alone keep their value. Setting `wait_cap` to 300 ms, for instance, keeps the 10
  // s `appear_wait` from `SetUp`. A change lasts until it is put back or the test ends.
  void limit(const std::function<void(browser::automation::Limits&)>& change) {
    auto limits = automation().limits();
    change(limits);
    automation().set_limits(limits);
  }

  // Blocks the calling thread until the action is answered, so a test that must do something
  // during an action has to call this from another thread. `as` names another session to act for;
  // without it the test's own is used.
  Result<BrowserAnswer> drive(BrowserAction action, std::optional<std::string> as = {}) {
    return run(automation().drive_browser(as.value_or(id), std::move(action)));
  }
  // The output of an action that must succeed.
  std::string out(BrowserAction action, std::optional<std::string> as = {}) {
    // A failed expectation here does not end the test: the helper returns a value, which the
    // ASSERT macros do not allow. The text returned on failure carries the error, so the caller's
    // comparison shows it too. The streamed `error()` is evaluated just when the expectation
    // fails, that is, when there is an error to read.
    auto done = drive(std::move(action), std::move(as));
    EXPECT_TRUE(done.has_value()) << done.error();
    return done ? done->output : "(failed: " + done.error() + ")";
  }
  std::string error(BrowserAction action, std::optional<std::string> as = {}) {
    // The mirror of `out`: success is the failure here, and the answer comes back in place of the
    // error so that the caller's comparison shows what was said.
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

  // GoogleTest builds a new fixture for each test, so the site is up before `SetUp` and outlives
  // `TearDown`, where the browsers that load from it are closed.
  TestSite site;
  // Empty until `SetUp` has got past its skips.
  std::string id;
  browser::automation::Limits saved_limits_;
};

// Wraps a plain string as a locator. Snapshot references such as "@e1" go through it as well as
// CSS selectors.
browser::Locator css(std::string selector) { return locator::Target{std::move(selector)}; }

// Follows one tab through refused addresses, a failed load and several good ones. The tab made by
// the first open that gets as far as loading is pinned to the agent and reused by the later ones.
TEST_F(RealChromiumAutomationTest, OpeningPagesAndWhatIsRefused) {
  // Nothing is opened for an address that is refused.
  EXPECT_EQ(error(action::Open{"example.com"}),
            R"("example.com" is not a URL: relative URL without a base)");
  // The scheme is checked before a tab is made, which is why the tab list below is still empty.
  EXPECT_EQ(error(action::Open{"file:///etc/passwd"}),
            "only http and https pages can be opened from here, not file:");
  EXPECT_EQ(out(action::Tabs{}), "no tabs");

  // A failed first open: the new tab shows Chromium's error page, and stays.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  EXPECT_EQ(error(action::Open{refused}),
            "could not open " + refused + ": net::ERR_CONNECTION_REFUSED");
  ASSERT_EQ(list_tabs(id).size(), 1u);
  const auto tab = list_tabs(id)[0].id;
  // The failed open still pins its tab, so the next `Open` navigates this tab instead of making a
  // second one.
  EXPECT_EQ(automation().pinned_tab(id), tab);

  auto opened = drive(action::Open{site.url("form.html")});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // An open answers with the title, a dash and the address. The same two parts come separately in
  // `data`.
  EXPECT_EQ(opened->output, "Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(opened->data, (json{{"url", site.url("form.html")}, {"title", "Form"}}));

  // The pinned tab is navigated: Chromium's own refusal names the error.
  EXPECT_EQ(error(action::Open{refused}),
            "could not open " + refused + ": net::ERR_CONNECTION_REFUSED");
  // Just the start of the error is compared, since which network error Chromium reports for an
  // unreachable host depends on the machine's network.
  EXPECT_TRUE(error(action::Open{"http://10.1.2.3/"})
                  .starts_with("could not open http://10.1.2.3/: net::ERR_"));
  // A page without a title shows its address in the title's place, hence the same words twice.
  EXPECT_EQ(out(action::Open{" about:blank "}), "about:blank \u2014 about:blank");
  // Spaces and a line end around an address are dropped, as an address bar does.
  EXPECT_EQ(out(action::Open{"  " + site.url("locators.html") + " \n"}),
            "Locators \u2014 " + site.url("locators.html"));
  ASSERT_EQ(list_tabs(id).size(), 1u) << "one tab, navigated each time";
  EXPECT_EQ(list_tabs(id)[0].id, tab);

  // Another session's first action adopts the tab its browser shows.
  auto other = session();
  // This opens a tab without going through an agent action, so nothing is pinned for the session
  // until the `Wait` below runs.
  auto shown = run(open_headless_tab(std::nullopt, other, site.url("form.html")));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // Makes the tab the session's current one, which is the one a first action adopts.
  set_current_tab(other, *shown);
  EXPECT_EQ(out(action::Wait{.load = "load"}, other),
            "loaded: Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(automation().pinned_tab(other), *shown);
}

// Only the embedded build shows the driven mark in the window; the headless
// one has no window to show it in, so its runs emit nothing.
TEST_F(RealChromiumAutomationTest, TheHeadlessBuildEmitsNoEvents) {
  // Has to exist before the first action, so that events sent from the start on are caught.
  events::EventCapture capture;
  EXPECT_EQ(out(action::Open{site.url("form.html")}), "Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(out(action::Get{browser::get::Title{}}), "Form");
  EXPECT_EQ(error(action::Open{"example.com"}),
            R"("example.com" is not a URL: relative URL without a base)");
  // Adds one failure per event, with its name and payload, so a failing run shows what was sent
  // and not merely how many.
  for (const auto& e : capture.events()) ADD_FAILURE() << e.name << " " << e.payload;
}

// Takes the tabs of one session through opening, switching, closing, a killed browser and the
// agent giving its tab up. Tab ids are read from the answers, as they come from a counter shared
// with other sessions and cannot be written down here.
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
  // Between the id and the title stand three characters: " * " for the tab the agent works on,
  // three spaces for another. With ids 1 and 2 the lines begin "1   Form" and "2 * about:blank",
  // since the newest tab was opened last.
  EXPECT_EQ(out(action::Tabs{}), std::to_string(one) + "   Form \u2014 " + site.url("form.html") +
                                     "\n" + std::to_string(two) +
                                     " * about:blank \u2014 about:blank");
  EXPECT_EQ(out(action::TabSwitch{one}), "Form \u2014 " + site.url("form.html"));
  EXPECT_EQ(out(action::Get{browser::get::Title{}, std::nullopt}), "Form");

  // Another session's tab is no tab here.
  auto other = session();
  // Tab ids are unique across sessions, so the refusal must come from checking whose tab it is and
  // not from the number being unknown.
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
  // The promise does not settle, which keeps the call open while this thread kills the browser.
  // The call needs a thread of its own because `drive` blocks, and the raised limit keeps a
  // timeout from ending it first.
  auto pending =
      std::async(std::launch::async, [&] { return drive(action::Eval{"new Promise(() => {})"}); });
  // Without this wait the kill could come before the call was sent, and the action would then meet
  // a dead browser instead of losing a live one.
  ASSERT_TRUE(eventually([&] { return automation().pending_calls() > 0; }));
  auto pids = chromium_pids(home / "browser" / id);
  ASSERT_FALSE(pids.empty());
  // SIGKILL cannot be handled, so Chromium gets no chance to close its pages or say goodbye: the
  // end of the process is what has to be noticed.
  for (int pid : pids) ::kill(pid, SIGKILL);
  auto killed = pending.get();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "Chromium exited");
  // The tab record may be marked a little after the pending call has failed, so this is waited
  // for.
  ASSERT_TRUE(eventually([&] { return list_tabs(id)[0].discarded; }));
  EXPECT_EQ(out(action::Tabs{}), std::to_string(one) + " * Form \u2014 " + site.url("form.html") +
                                     " (discarded, reloads when used)");
  // Using the discarded tab is what reopens it. The id checked below stays the same, so an agent
  // that remembers its tab's number can go on using it.
  EXPECT_EQ(out(action::Get{browser::get::Url{}, std::nullopt}), site.url("form.html"));
  EXPECT_EQ(out(action::Eval{"document.title"}), "Form");
  ASSERT_EQ(list_tabs(id).size(), 1u);
  EXPECT_EQ(list_tabs(id)[0].id, one);

  // Once the agent closed its tab, other tabs are not its own.
  ASSERT_TRUE(drive(action::TabNew{site.url("late.html")}).has_value());
  // `Close` closes the tab the agent works on, here the one just opened, and the form tab stays.
  EXPECT_TRUE(out(action::Close{}).starts_with("closed tab "));
  EXPECT_EQ(list_tabs(id).size(), 1u);
  // A session whose agent has had a tab does not adopt the current one, unlike the fresh session
  // in the opening test. Otherwise closing its tab would silently move the agent to another page.
  EXPECT_EQ(error(action::Get{browser::get::Title{}, std::nullopt}), kNoTab);
  EXPECT_EQ(error(action::Back{}), kNoTab);
}

// Checks the text a snapshot gives, how long its references hold, and the two places where a large
// page is cut: the number of elements and the size of the answer.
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
  // `interactive` leaves out lines such as the form's, and the selector limits the walk to the
  // second label. Numbering starts again at 1, so "@e1", the text box a moment ago, is now the
  // checkbox.
  EXPECT_EQ(out(action::Snapshot{.interactive = true, .selector = "form label + select + label"}),
            head + "@e1 checkbox \"ok\" [ ]");
  EXPECT_EQ(out(action::Is{browser::Is::Checked, css("@e1")}), "false") << "renumbered";
  EXPECT_EQ(out(action::Get{browser::get::Count{}, css("@e4")}), "0") << "the old refs are gone";
  // A selector without a match is an answer and not an error, unlike `Get` on a missing element.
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
  // A link's target is given as an absolute address, even where the page's own markup is shorter.
  EXPECT_NE(compact.find(" \u2192 " + site.url("locators.html#one")), std::string::npos);
  EXPECT_NE(compact.find("checkbox \"\" [checked]\n@e11 checkbox \"\" [ ]"), std::string::npos)
      << compact;
  // Neither the contents of a shadow root nor hidden text are part of the outline.
  EXPECT_EQ(compact.find("Shadow button"), std::string::npos);
  EXPECT_EQ(compact.find("hidden words"), std::string::npos);
  EXPECT_EQ(out(action::Get{browser::get::Text{}, css("@e3")}), "Off");
  // References live in the document as attributes, so a reload loses them. A stale one then
  // matches nothing rather than pointing at some other element.
  ASSERT_TRUE(drive(action::Reload{}).has_value());
  EXPECT_EQ(error(action::Get{browser::get::Text{}, css("@e3")}), "nothing matches @e3");

  ASSERT_TRUE(drive(action::Open{site.url("links.html")}).has_value());
  auto many = drive(action::Snapshot{.interactive = true});
  ASSERT_TRUE(many.has_value());
  // The page has more than 400 links, and the list ends at the 400th reference with a note that
  // says there are more.
  EXPECT_TRUE(many->output.ends_with("\n@e400 link \"link 400\" \u2192 " +
                                     site.url("links.html#400") +
                                     "\n\u2026 more elements not listed"))
      << many->output.substr(many->output.size() - 200);

  // A page of more headings than an answer holds: the whole page is walked
  // (the button after them gets its reference) and the answer is cut at
  // 40000 bytes with the count of what was left out.
  ASSERT_TRUE(drive(action::Open{"about:blank"}).has_value());
  // The trailing `1` makes a small number the script's value. Without it the evaluation would
  // answer with the whole string just assigned.
  out(
      action::Eval{"document.body.innerHTML = '<h2>a heading of the outline</h2>'.repeat(20000)"
                   " + '<button>Late</button>'; 1"});
  auto outline = drive(action::Snapshot{});
  ASSERT_TRUE(outline.has_value()) << outline.error();
  const std::string line = "heading \"a heading of the outline\"\n";
  const std::string data_text = outline->data["snapshot"].get<std::string>();
  EXPECT_EQ(data_text, outline->output);
  // The search starts at 40000, so the check below fails both when the note comes later and when
  // the text was cut earlier.
  const std::size_t note = outline->output.find("\n\u2026 [", 40000);
  ASSERT_EQ(note, 40000u) << outline->output.substr(39900, 200);
  // Everything after the first line is headings until the button's line:
  // what was cut is the rest of them, "@e1 button \"Late\"" and no more.
  const std::size_t first_line = outline->output.find('\n') + 1;
  // With a first line of 28 bytes, 20000 headings of 35 bytes and 17 bytes for the button's line,
  // the whole is 28 + 700000 + 17 = 700045 bytes, and the note must say 660045.
  const std::size_t full =
      first_line + line.size() * 20000 + std::string("@e1 button \"Late\"").size();
  EXPECT_EQ(outline->output.substr(note),
            "\n\u2026 [" + std::to_string(full - 40000) + " more characters]");
  // The button carries the one reference attribute; the headings get none.
  EXPECT_EQ(count_of(css("[data-nolm-ref]")), "1");
}

TEST_F(RealChromiumAutomationTest, LocatorsReadTheDocumentItself) {
  ASSERT_TRUE(drive(action::Open{site.url("locators.html")}).has_value());
  // The flag after a name or text asks for an exact match. Without it a part is enough and case is
  // ignored: "save" finds both "Save changes" and "Save", so 2, while the exact "Save" finds 1.
  // `Nth` counts from 0 and takes -1 for the last, so with three links index 3 matches nothing.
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
    // A row with no match must fail with the locator's own description in the error. A row that
    // matches but names no text, such as an input, has just its count checked.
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
  // The dereference relies on the `Open` above having given the session a tab.
  const auto tab = *core.current_tab(id);
  auto point = [&](browser::Locator at) {
    // Works out the point without sending any input, so the three refusals below can be checked
    // apart from clicking.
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

// Compares the printed answer with the structured one. They differ for long text, where just the
// printed one is cut.
TEST_F(RealChromiumAutomationTest, ReadingValuesAndStates) {
  ASSERT_TRUE(drive(action::Open{site.url("locators.html")}).has_value());
  auto page = out(action::Get{browser::get::Text{}, std::nullopt});
  EXPECT_TRUE(page.starts_with("Locators\nSave changes")) << page;
  EXPECT_EQ(out(action::Get{browser::get::Title{}, std::nullopt}), "Locators");
  EXPECT_EQ(out(action::Get{browser::get::Url{}, std::nullopt}), site.url("locators.html"));
  auto empty = drive(action::Get{browser::get::Value{}, css("#words")});
  ASSERT_TRUE(empty.has_value());
  // An element that has no value gives null in both forms instead of an error.
  EXPECT_EQ(empty->output, "null");
  EXPECT_EQ(empty->data, (json{{"value", nullptr}}));
  auto box = drive(action::Get{browser::get::Box{}, css("#square")});
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->data["value"]["width"], 12);
  // The keys come in alphabetical order because nlohmann's default object is a sorted map, so the
  // text is stable enough to compare. The position after "x" is left open.
  EXPECT_TRUE(box->output.starts_with("{\"height\":8,\"width\":12,\"x\":")) << box->output;
  EXPECT_EQ(out(action::Get{browser::get::Html{}, css("#ta")}),
            R"(<div id="ta" data-testid="alpha">alpha</div>)");

  // The last row asks about an element that is not there: `Is` answers false, where `Get` would
  // fail.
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
  // Of 50000 characters the first 40000 are printed and the note counts the other 10000. The data
  // below keeps the full text for a caller that reads it.
  EXPECT_EQ(long_text->output, std::string(40000, 'a') + "\n\u2026 [10000 more characters]");
  EXPECT_EQ(long_text->data["value"], std::string(50000, 'a'));
}

// Limits are shortened just before the steps that must run into them. The order of the console
// steps matters too, because a read empties the log that the next step starts from.
TEST_F(RealChromiumAutomationTest, WaitingEvaluatingAndTheConsole) {
  ASSERT_EQ(out(action::Open{site.url("late.html")}), "Late \u2014 " + site.url("late.html"));
  limit([](auto& l) { l.wait_cap = std::chrono::milliseconds(300); });
  // The request for 90000 ms is cut to the cap of 300, and the answer gives the time really
  // waited.
  EXPECT_EQ(out(action::Wait{.ms = 90000}), "waited 300ms");
  EXPECT_EQ(out(action::Wait{.selector = "#late", .ms = 5}), "waited 5ms") << "ms decides";
  EXPECT_EQ(out(action::Wait{.selector = "#late"}), "#late is there");
  // A part of the address is enough to match here.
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
  // A malformed selector is treated as one that does not match yet, so it runs into the limit
  // instead of giving a syntax error.
  EXPECT_EQ(error(action::Wait{.selector = "[[bad"}), "[[bad did not appear within 1s");

  EXPECT_EQ(out(action::Eval{"document.title"}), "Late");
  EXPECT_EQ(out(action::Eval{"undefined"}), "undefined");
  // Null and undefined print alike from `Eval`, unlike the "null" that `Get` prints for a missing
  // value.
  EXPECT_EQ(out(action::Eval{"null"}), "undefined");
  auto object = drive(action::Eval{"({a: 1, b: [true, 'x']})"});
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->output, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(object->data, (json{{"value", {{"a", 1}, {"b", {true, "x"}}}}}));
  EXPECT_EQ(error(action::Eval{"throw new Error('nope')"}), "Error: nope");
  // A rejected promise gives the same error as a throw, because the evaluation waits for a promise
  // to settle. That is also why the one below, which does not settle, has to time out.
  EXPECT_EQ(error(action::Eval{"Promise.reject(new Error('nope'))"}), "Error: nope");
  limit([](auto& l) { l.call_limit = std::chrono::seconds(1); });
  EXPECT_EQ(error(action::Eval{"new Promise(() => {})"}), "Runtime.evaluate timed out after 1s");
  // Put back at once, so that the page loads and reads that follow are not held to one second.
  limit([&](auto& l) { l.call_limit = saved_limits_.call_limit; });

  // The console is drained by each read; errors keep only the errors.
  ASSERT_TRUE(drive(action::Open{site.url("console.html")}).has_value());
  const auto tab = *automation().current_tab(id);
  // Console lines arrive as events after the page has loaded. Reading before the third is in would
  // empty the log early and leave the rest for the next read.
  ASSERT_TRUE(eventually([&] { return automation().console_messages(tab).size() == 3; }));
  auto logged = drive(action::Console{});
  ASSERT_TRUE(logged.has_value());
  // The comparison stops where the uncaught error begins; what follows its first words is not
  // checked.
  EXPECT_EQ(logged->output.substr(0, logged->output.find("\n[error] Error: uncaught here")),
            "[log] 1 a true\n[error] bad thing");
  EXPECT_EQ(logged->data[0], (json{{"level", "log"}, {"text", "1 a true"}}));
  EXPECT_EQ(out(action::Console{}), "nothing logged");
  ASSERT_TRUE(drive(action::Eval{"console.log('only a log'); true"}).has_value());
  ASSERT_TRUE(eventually([&] { return automation().console_messages(tab).size() == 1; }));
  auto errors = drive(action::Errors{});
  // Reading errors empties the log as well, so the plain line is dropped without being shown.
  EXPECT_EQ(errors->output, "no errors");
  EXPECT_EQ(errors->data, json::array());
  EXPECT_EQ(out(action::Console{}), "nothing logged") << "the log went with the errors' read";
  ASSERT_TRUE(
      drive(action::Eval{"for (let i = 1; i <= 201; i++) console.log('m' + i); true"}).has_value());
  ASSERT_TRUE(eventually([&] {
    auto kept = automation().console_messages(tab);
    // The wait looks at the last text and not at the count, which is already 200 once "m200" is in
    // and so could not tell whether "m201" has come.
    return !kept.empty() && kept.back().text == "m201";
  }));
  auto kept = drive(action::Console{});
  EXPECT_EQ(kept->data.size(), 200u);
  // Of 201 lines the newest 200 are kept, so "m1" is dropped and the oldest left comes first.
  EXPECT_EQ(kept->data[0]["text"], "m2");
}

TEST_F(RealChromiumAutomationTest, TitleAndAddressAreThePagesOwn) {
  const std::string form = site.url("form.html");
  ASSERT_EQ(out(action::Open{form}), "Form \u2014 " + form);
  const std::string tab = std::to_string(*automation().pinned_tab(id));
  // Changes the title and the address from script without loading a page, so values remembered
  // from the last load would be wrong here.
  out(action::Eval{"document.title = 'Changed'; history.pushState({}, '', '#moved'); 1"});
  EXPECT_EQ(out(action::Get{browser::get::Title{}, std::nullopt}), "Changed");
  EXPECT_EQ(out(action::Get{browser::get::Url{}, std::nullopt}), form + "#moved");
  EXPECT_EQ(out(action::Tabs{}), tab + " * Changed \u2014 " + form + "#moved");

  // A page that never finishes loading: an action on it waits for it and
  // says so, while one that leaves it does not wait.
  limit([](auto& l) { l.load_wait = std::chrono::seconds(2); });
  EXPECT_EQ(error(action::Open{site.url("never")}), "the page is still loading after 2s");
  EXPECT_EQ(error(action::Get{browser::get::Title{}, std::nullopt}),
            "the page is still loading after 2s");
  limit([&](auto& l) { l.load_wait = saved_limits_.load_wait; });
}

// Crashes the page's renderer while the browser itself keeps running, so the tab must report the
// crash and be usable again after a reload.
TEST_F(RealChromiumAutomationTest, ACrashedPageSaysSoAtOnceUntilReloaded) {
  const std::string form = site.url("form.html");
  ASSERT_EQ(out(action::Open{form}), "Form \u2014 " + form);
  const auto tab = *automation().pinned_tab(id);
  (void)run(automation().devtools_send(tab, "Page.crash", json::object()));
  // The news of the crash comes separately from the command that caused it. Until it is in, an
  // evaluation may still answer or fail with another text, so it is repeated until the right one
  // appears.
  ASSERT_TRUE(eventually([&] {
    auto answer = drive(action::Eval{"1"});
    return !answer && answer.error() == "the page crashed; reload it";
  }));
  // Every action says so without waiting for its limit.
  limit([](auto& l) { l.call_limit = std::chrono::minutes(5); });
  // With the call limit at five minutes, an answer within 30 s shows that the action did not sit
  // out its limit.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(error(action::Get{browser::get::Text{}, css("h1")}), "the page crashed; reload it");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  limit([&](auto& l) { l.call_limit = saved_limits_.call_limit; });

  EXPECT_EQ(out(action::Reload{}), "Form \u2014 " + form);
  EXPECT_EQ(out(action::Eval{"document.title"}), "Form");
}

// A load that times out leaves the agent's tab in place and pinned, and that same tab can then be
// sent to another page although its first load has not ended.
TEST_F(RealChromiumAutomationTest, APageThatNeverLoads) {
  limit([](auto& l) { l.load_wait = std::chrono::seconds(2); });
  EXPECT_EQ(error(action::Open{site.url("never")}), "the page is still loading after 2s");
  ASSERT_EQ(list_tabs(id).size(), 1u) << "the tab stays open";
  EXPECT_EQ(automation().pinned_tab(id), list_tabs(id)[0].id);
  limit([&](auto& l) { l.load_wait = saved_limits_.load_wait; });
  EXPECT_EQ(out(action::Open{site.url("form.html")}), "Form \u2014 " + site.url("form.html"));
}

// Compares two passes of the reaper over an idle browser: one while the agent holds a tab, and one
// after it has let go.
TEST_F(RealChromiumAutomationTest, AnIdleBrowserStaysWhileItsAgentWorksOnATab) {
  ASSERT_EQ(out(action::Open{site.url("form.html")}), "Form \u2014 " + site.url("form.html"));
  ASSERT_TRUE(automation().pinned_tab(id).has_value());
  const auto profile = home / "browser" / id;
  ASSERT_FALSE(chromium_pids(profile).empty());

  auto settings = headless_settings();
  // The fixture's `TearDown` puts these settings back, so the short limit does not reach other
  // tests.
  settings.idle_limit = std::chrono::seconds(1);
  set_headless_settings(settings);
  // Idle past the limit (whole seconds elapsed), yet the agent's tab keeps it.
  const auto idle_from = std::chrono::steady_clock::now();
  // 2.1 s is two whole seconds, which is past a limit of one whether or not the comparison is
  // strict. 1.9 s would count as just one.
  while (std::chrono::steady_clock::now() - idle_from < std::chrono::milliseconds(2100))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reap_idle_browsers_once();
  EXPECT_FALSE(chromium_pids(profile).empty()) << "the tab the agent works on keeps its browser";
  EXPECT_EQ(out(action::Get{browser::get::Url{}, std::nullopt}), site.url("form.html"));

  // Once the agent lets go of its tab, the idle browser is closed.
  automation().forget_session_automation(id);
  EXPECT_TRUE(eventually([&] {
    // The reaper is run again on each try: the read just above used the browser, so a first pass
    // may come too early, and the processes take a moment to end.
    reap_idle_browsers_once();
    return chromium_pids(profile).empty();
  })) << "an idle browser with no tab worked on is closed";
}

TEST_F(RealChromiumAutomationTest, PagesSaveOnlyIntoTheSessionsOwnFolder) {
  nolm::testing::TempDir user;
  // Set before the first action starts Chromium, so the browser takes this folder for the user's
  // home. `user` is declared first because its path is used here, and it is therefore removed
  // after HOME has been put back.
  nolm::testing::ScopedEnv user_home{"HOME", user.path().c_str()};
  const auto folder = home / "browser" / "downloads" / id;
  const std::string page = site.url("download.html");
  ASSERT_EQ(out(action::Open{page}), "Download \u2014 " + page);
  for (const auto& made : {home / "browser", folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    // The mask drops the file type bits from the mode and leaves the permissions: the owner alone
    // may enter either folder.
    EXPECT_EQ(info.st_mode & 0777, 0700) << made;
  }

  // An address that answers with a file, under a name that reaches out of
  // the folder: the page stays, the file is saved under its own name, and
  // the answer is the action's own.
  EXPECT_EQ(out(action::Open{site.url("attachment")}), "Download \u2014 " + page);
  // The open is answered without waiting for the download to finish, so the file is waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "_report.txt"); }));
  EXPECT_EQ(nolm::testing::read_file(folder / "_report.txt"), "report body\n");
  EXPECT_FALSE(fs::exists(folder.parent_path() / "report.txt"));

  // A link the page marks for saving: the click answers as any click.
  const std::string clicked = out(action::Click{css("#save")});
  EXPECT_EQ(clicked.find("saved"), std::string::npos) << clicked;
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "notes.txt"); }));
  EXPECT_EQ(out(action::Get{browser::get::Title{}, std::nullopt}), "Download");
  EXPECT_EQ(nolm::testing::read_file(folder / "notes.txt"), "saved by the page");

  // The same file again keeps the first.
  EXPECT_EQ(out(action::Open{site.url("attachment")}), "Download \u2014 " + page);
  // A taken name gets a number before its extension, so "_report.txt" is followed by
  // "_report-2.txt" and the first file is not overwritten.
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "_report-2.txt"); }));

  // Chromium keeps its own certificate store in HOME; nothing a page saved is there.
  std::vector<std::string> saved_in_home;
  for (const auto& entry : fs::recursive_directory_iterator(user.path())) {
    const auto name = entry.path().filename().string();
    if (name == "Downloads" || name.starts_with("report") || name.starts_with("notes"))
      saved_in_home.push_back(entry.path().string());
  }
  // Comparing with an empty list, rather than checking for emptiness, prints the paths found when
  // it fails.
  EXPECT_EQ(saved_in_home, std::vector<std::string>{});
}

// The page's own log of what it received: its console lines up to one that
// starts with `last`, then drained.
std::vector<std::string> page_log(const std::string& session, std::int32_t tab,
                                  const std::string& last) {
  std::vector<std::string> lines;
  // `console_messages` looks without emptying, so each try starts again from the full log, and the
  // lines are drained once by the action below. `last` must begin the final line the page writes:
  // with another line after it the wait would run out.
  EXPECT_TRUE(eventually([&] {
    lines.clear();
    for (const auto& entry : automation().console_messages(tab)) lines.push_back(entry.text);
    return !lines.empty() && lines.back().starts_with(last);
  })) << "waited for "
      << last;
  (void)runtime::block_on(automation().drive_browser(session, action::Console{}));
  return lines;
}

// The input page logs the mouse events it receives, so the test sees what reached the page and not
// just what the action answered.
TEST_F(RealChromiumAutomationTest, PointingClickingAndHovering) {
  ASSERT_TRUE(drive(action::Open{site.url("input.html")}).has_value());
  const auto tab = *automation().current_tab(id);
  EXPECT_EQ(out(action::Click{locator::Role{"button", "Send", false}}), "clicked button \"Send\"");
  EXPECT_EQ(out(action::Eval{"document.title"}), "Sent");
  // The number after each event is its click count. A double click shows two full presses, counted
  // 1 and then 2, before the `dblclick`.
  EXPECT_EQ(page_log(id, tab, "click"),
            (std::vector<std::string>{"mousedown 1", "mouseup 1", "click 1"}));

  EXPECT_EQ(out(action::DblClick{css("#send")}), "double-clicked #send");
  EXPECT_EQ(page_log(id, tab, "dblclick"),
            (std::vector<std::string>{"mousedown 1", "mouseup 1", "click 1", "mousedown 2",
                                      "mouseup 2", "click 2", "dblclick 2"}));

  EXPECT_EQ(out(action::Hover{css("#spot")}), "hovering #spot");
  // The `:hover` selector follows the browser's own pointer, so a mouse event made up in script
  // would not pass here.
  EXPECT_EQ(out(action::Eval{"!!document.querySelector('#spot:hover')"}), "true");
  EXPECT_EQ(out(action::Focus{css("#box")}), "focused #box");
  EXPECT_EQ(out(action::Eval{"document.activeElement.id"}), "box");

  // Hidden or covered: nothing is clicked.
  ASSERT_TRUE(drive(action::Open{site.url("modal.html")}).has_value());
  // The counter is put on every button of the page, so a refused click that still landed on some
  // other button would show up as well.
  ASSERT_TRUE(
      drive(action::Eval{"window.hits = 0; for (const b of document.querySelectorAll('button')) "
                         "b.onclick = () => window.hits++; true"})
          .has_value());
  EXPECT_EQ(error(action::Click{css("#unseen")}), "#unseen is not visible");
  EXPECT_EQ(error(action::Click{css("#under")}), "#under is covered by <div#modal>");
  EXPECT_EQ(out(action::Eval{"window.hits"}), "0");
  // A refused action must also clear the mark that input is under way on this tab.
  EXPECT_FALSE(automation().input_in_progress(tab));
}

// A check first reads the state, clicks just when it has to change, and reads it again. The page's
// own counters show how many clicks that took.
TEST_F(RealChromiumAutomationTest, ChecksOptionsAndScrolling) {
  ASSERT_TRUE(drive(action::Open{site.url("choices.html")}).has_value());
  EXPECT_EQ(out(action::Check{css("#on")}), "checked #on");
  EXPECT_EQ(out(action::Eval{"window.clicks || 0"}), "0") << "a checked box is not clicked";
  EXPECT_EQ(out(action::Uncheck{css("#on")}), "unchecked #on");
  EXPECT_EQ(out(action::Eval{"[window.clicks, document.querySelector('#on').checked]"}),
            "[\n  1,\n  false\n]");
  // The page undoes the change, and the counter below shows that the click was not tried a second
  // time.
  EXPECT_EQ(error(action::Check{css("#stuck")}), "#stuck did not change when clicked");
  EXPECT_EQ(out(action::Eval{"window.refused"}), "1") << "after one click";
  // An element that is no real checkbox counts as one through its `aria-checked` attribute, and
  // that attribute is read to see whether it changed.
  EXPECT_EQ(out(action::Check{css("#switch")}), "checked #switch");
  EXPECT_EQ(out(action::Eval{"document.querySelector('#switch').getAttribute('aria-checked')"}),
            "true");
  EXPECT_EQ(error(action::Check{css("#text")}), "#text is not a checkbox");

  const auto tab = *automation().current_tab(id);
  // An option can be named by its visible label, as here, or by its value, as with "l" below. The
  // `change` event shows that the page is told, as it would be by a user.
  EXPECT_EQ(out(action::Select{css("#size"), "Medium size"}), "selected Medium size in #size");
  EXPECT_EQ(out(action::Eval{"document.querySelector('#size').value"}), "m");
  EXPECT_EQ(page_log(id, tab, "change"), std::vector<std::string>{"change m"});
  EXPECT_EQ(out(action::Select{css("#size"), "l"}), "selected l in #size");
  EXPECT_EQ(error(action::Select{css("#size"), "x"}), "#size has no option \"x\"");
  EXPECT_EQ(error(action::Select{css("#text"), "x"}), "#text has no option \"x\"");

  EXPECT_EQ(out(action::ScrollIntoView{css("#bottom")}), "scrolled to #bottom");
  const double bottom = std::stod(out(action::Eval{"window.scrollY"}));
  EXPECT_GT(bottom, 1000);
  EXPECT_EQ(out(action::Scroll{"up", 300}), "scrolled up 300");
  // The position is read straight after the answer, so the scroll has to be finished by then and
  // may not still be moving.
  EXPECT_EQ(std::stod(out(action::Eval{"window.scrollY"})), bottom - 300);
  EXPECT_EQ(error(action::Scroll{"Up", 300}), "scroll up, down, left or right \u2014 not Up");
}

// Typing, filling and key presses are checked against the page's own log, so the log has to be
// drained between steps for each comparison to start clean.
TEST_F(RealChromiumAutomationTest, TypingFillingAndKeys) {
  ASSERT_TRUE(drive(action::Open{site.url("input.html")}).has_value());
  const auto tab = *automation().current_tab(id);
  EXPECT_EQ(out(action::Type{css("#empty"), "ab"}), "typed into #empty");
  EXPECT_EQ(out(action::Eval{"document.querySelector('#empty').value"}), "ab");
  (void)page_log(id, tab, "input empty");
  EXPECT_EQ(out(action::Fill{css("#box"), "new"}), "filled #box");
  EXPECT_EQ(out(action::Eval{"document.querySelector('#box').value"}), "new");
  // Filling empties the field first and then enters the text, and the page sees both steps: one
  // input with an empty value, then one with the new.
  EXPECT_EQ(page_log(id, tab, "input box \"new\""),
            (std::vector<std::string>{"input box \"\"", "input box \"new\""}));
  EXPECT_EQ(out(action::Fill{css("#editable"), "fresh"}), "filled #editable");
  EXPECT_EQ(out(action::Eval{"document.querySelector('#editable').textContent"}), "fresh");
  (void)page_log(id, tab, "input editable");

  // Keys go to what has the focus, as the page sees them.
  ASSERT_TRUE(drive(action::Focus{css("#box")}).has_value());
  // The rows share one field and run in order, so each value builds on the one before. Modifiers
  // are added up: Ctrl is 2 and Shift is 8, so Ctrl+Shift gives 10. Keys pressed with Ctrl enter
  // no text, and "shift+a" enters a small "a".
  struct Case {
    std::string expression;
    std::string down;   // the page's keydown; its keyup is the same
    std::string value;  // the field's value after
  } cases[] = {
      {"Ctrl+Shift+K", R"({"key":"K","code":"KeyK","modifiers":10})", "new"},
      {"shift+a", R"({"key":"a","code":"KeyA","modifiers":8})", "newa"},
      {"Space", R"({"key":" ","code":"Space","modifiers":0})", "newa "},
      {" ", R"({"key":" ","code":"","modifiers":0})", "newa  "},
      {"+", R"({"key":"+","code":"","modifiers":0})", "newa  +"},
      {"Ctrl++", R"({"key":"+","code":"","modifiers":2})", "newa  +"},
      {"\u00e9", "{\"key\":\"\u00e9\",\"code\":\"\",\"modifiers\":0}", "newa  +\u00e9"},
      {"Ctrl+Enter", R"({"key":"Enter","code":"Enter","modifiers":2})", "newa  +\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(out(action::Press{c.expression}), "pressed " + c.expression);
    auto seen = page_log(id, tab, "keyup");
    // The first and last lines are compared, which leaves room for the input events a typed
    // character logs in between.
    EXPECT_EQ(seen.front(), "keydown " + c.down) << c.expression;
    EXPECT_EQ(seen.back(), "keyup " + c.down) << c.expression;
    EXPECT_EQ(out(action::Eval{"document.querySelector('#box').value"}), c.value) << c.expression;
  }
  // Modifier names may be in lower case, as in "shift+a" above, but key names may not: "enter" is
  // unknown. A leading plus leaves an empty modifier name, and a trailing one leaves no key.
  for (auto [expression, text] : {std::pair{"Hyper+a", "unknown modifier Hyper"},
                                  {"+a", "unknown modifier "},
                                  {"Ctrl+", "unknown key Ctrl+"},
                                  {"enter", "unknown key enter"}})
    EXPECT_EQ(error(action::Press{expression}), text);

  // Enter in a form submits it, and the answer waits for the new page.
  ASSERT_TRUE(drive(action::Focus{css("#q")}).has_value());
  EXPECT_EQ(out(action::Press{"Enter"}), "pressed Enter");
  EXPECT_EQ(out(action::Get{browser::get::Url{}}), site.url("form.html?q=x"));
  EXPECT_EQ(out(action::Eval{"document.title"}), "Form");
}

// A PNG's width and height, from its IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  // Reads four bytes, highest first. A width of 1440 is stored as 00 00 05 A0, so 5 * 256 + 160.
  // The cast to an unsigned byte comes first because a plain `char` may be signed, and A0 would
  // then turn negative and spoil the upper bits.
  auto word = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
  };
  EXPECT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  if (bytes.size() < 24) return {0, 0};
  // A PNG starts with 8 signature bytes, then the chunk's length at 8 and its name at 12, so the
  // width stands at 16 and the height at 20. The height ends at byte 23, hence the 24 bytes asked
  // for above.
  return {word(16), word(20)};
}

class RealChromiumScreenshotTest : public RealChromiumAutomationTest {
 protected:
  void SetUp() override {
    RealChromiumAutomationTest::SetUp();
    // A skip in the base class returns from that function alone, so without this check the set-up
    // would go on with an empty session id.
    if (IsSkipped()) return;
    std::filesystem::create_directories(checkout.path() / "shots");
    records::SessionIndexItem item;
    item.session_id = id;
    // Screenshot paths are measured against the working folder recorded for the session, so the
    // index needs an entry before a path can be given.
    item.cwd = checkout.path().string();
    ASSERT_TRUE(run(store::change_index([item](store::SessionList& list) {
      list.push_back(item);
      return store::IndexChange::Save;
    })));
  }
  // The size of the picture an action wrote, and where.
  std::pair<std::uint32_t, std::uint32_t> shot_size(action::Screenshot what) {
    // Besides the size it leaves the path in `last_path` for the caller's next checks. A failed
    // shot returns 0 by 0, which no expected size equals, and leaves `last_path` at the previous
    // picture.
    auto done = drive(std::move(what));
    EXPECT_TRUE(done.has_value()) << done.error();
    if (!done) return {0, 0};
    EXPECT_EQ(done->data, (json{{"path", done->output}}));
    last_path = done->output;
    return png_size(nolm::testing::read_file(done->output));
  }

  nolm::testing::TempDir checkout;
  std::string last_path;
};

TEST_F(RealChromiumScreenshotTest, SizesDevicesAndTheWholePage) {
  ASSERT_TRUE(drive(action::Open{site.url("full.html")}).has_value());
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(shot_size({}), Size(1440, 900)) << "the default viewport";
  // With no path: a private folder of the data directory.
  const auto shots = home.path() / "browser" / "shots";
  EXPECT_EQ(std::filesystem::path(last_path).parent_path(), shots);
  const std::string name = std::filesystem::path(last_path).filename().string();
  EXPECT_TRUE(name.starts_with(id.substr(0, 8) + "-") && name.ends_with(".png")) << name;
  // The id's 8 characters, the dash and ".png" make 13, so what remains must be digits. A name of
  // 26 characters has 13 of them, starting at position 9.
  EXPECT_EQ(name.substr(9, name.size() - 13).find_first_not_of("0123456789"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(last_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(shots.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Device names are matched without regard to case, and the answer gives the name as listed.
  EXPECT_EQ(out(action::SetDevice{"ipad mini"}), "iPad Mini 768\u00d71024");
  EXPECT_EQ(shot_size({}), Size(768, 1024));
  EXPECT_EQ(error(action::SetDevice{"Nokia \"3310\""}),
            "no device \"Nokia \\\"3310\\\"\"; one of iPhone SE, iPhone 15, Pixel 8, iPad Mini, "
            "iPad Air, Laptop, Desktop, MacBook Pro 14, MacBook Pro 16, 1080p, 4K");
  EXPECT_EQ(out(action::SetViewport{0, 0}), "viewport 0\u00d70");
  EXPECT_EQ(automation().session_viewport(id), Size(0, 0));
  EXPECT_EQ(out(action::SetViewport{1440, 900}), "viewport 1440\u00d7900");
  const std::string own = out(action::Eval{"[innerWidth, innerHeight].join('x')"});
  // A full shot takes in the page's whole height, 3000 here, at the viewport's width. The size the
  // page itself sees is compared before and after, because a page left resized would lay itself
  // out anew.
  EXPECT_EQ(shot_size({.full = true}), Size(1440, 3000));
  EXPECT_EQ(out(action::Eval{"[innerWidth, innerHeight].join('x')"}), own)
      << "the page keeps its own size after a shot";

  // Zoom follows into the page and the next shot.
  EXPECT_EQ(error(action::Zoom{24}), "zoom 24? between 25 and 500");
  EXPECT_EQ(error(action::Zoom{501}), "zoom 501? between 25 and 500");
  const std::string before = nolm::testing::read_file(last_path);
  EXPECT_EQ(out(action::Zoom{25}), "zoom 25%");
  EXPECT_EQ(out(action::Eval{"document.documentElement.style.zoom"}), "0.25");
  EXPECT_EQ(out(action::Zoom{500}), "zoom 500%");
  EXPECT_EQ(out(action::Eval{"document.documentElement.style.zoom"}), "5");
  // Zoom changes what the picture shows but not its size in pixels.
  EXPECT_EQ(shot_size({}), Size(1440, 900));
  EXPECT_NE(nolm::testing::read_file(last_path), before);
}

TEST_F(RealChromiumScreenshotTest, PathsStayInsideTheCheckout) {
  ASSERT_TRUE(drive(action::Open{site.url("form.html")}).has_value());
  // The answers give resolved paths, so the expected ones have to start from the resolved root
  // too, in case the temporary folder is reached through a symlink.
  const auto root = std::filesystem::canonical(checkout.path());
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(shot_size({.path = "shots/a.png"}), Size(1440, 900));
  EXPECT_EQ(last_path, (root / "shots" / "a.png").string());
  EXPECT_EQ(shot_size({.path = (root / "b.png").string()}), Size(1440, 900));
  EXPECT_EQ(last_path, (root / "b.png").string());

  // A missing folder is reported and not created.
  EXPECT_EQ(error(action::Screenshot{.path = "missing/a.png"}),
            (root / "missing").string() + ": No such file or directory");
  EXPECT_EQ(error(action::Screenshot{.path = "../out.png"}),
            "screenshots go under the session's checkout (" + root.string() +
                "); with no path, under ~/.nolm/browser/shots");
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "out.png"));
  EXPECT_EQ(error(action::Screenshot{.path = "shots/.."}), "the path names no file");
  // The last component names the file, a trailing separator or "." aside.
  EXPECT_EQ(shot_size({.path = "shots/c.png/"}), Size(1440, 900));
  EXPECT_EQ(last_path, (root / "shots" / "c.png").string());
  // An empty path is refused like one outside the checkout; it does not count as giving no path.
  EXPECT_EQ(error(action::Screenshot{.path = ""}),
            "screenshots go under the session's checkout (" + root.string() +
                "); with no path, under ~/.nolm/browser/shots");
  // With the "." set aside, the path names the `shots` folder itself, and a picture cannot be
  // written over a folder.
  EXPECT_TRUE(error(action::Screenshot{.path = "shots/."})
                  .starts_with("could not write " + (root / "shots").string() + ": "));
  // The link's target does not exist, so following it would create a file outside the checkout.
  // The last check makes sure that none appeared.
  std::filesystem::create_symlink(root.parent_path() / "elsewhere.png", root / "link.png");
  EXPECT_EQ(error(action::Screenshot{.path = "link.png"}),
            (root / "link.png").string() + " is a symlink");
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "elsewhere.png"));
}

// What ffprobe says of a video: "codec|pix_fmt|width|height" and its duration.
std::pair<std::string, double> probe_video(const std::string& path) {
  // The options leave just the values, joined by bars. They come in ffprobe's own order and not in
  // the order asked for: "h264|2880|1800|yuv420p".
  auto streams = runtime::run_capture(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,pix_fmt,width,height", "-of", "compact=p=0:nk=1", path},
      runtime::Environment::current());
  auto duration = runtime::run_capture({"ffprobe", "-v", "error", "-show_entries",
                                        "format=duration", "-of", "default=nw=1:nk=1", path},
                                       runtime::Environment::current());
  if (!streams || !duration) return {"(ffprobe failed)", 0};
  std::string line = streams->stdout_text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // `atof` gives 0 for text that is no number, which then fails the caller's check on the length.
  return {line, std::atof(duration->stdout_text.c_str())};
}

// Records a moving page and then a still one. Progress is followed through the count of frames
// kept, which has no value while nothing is recording, hence the `value_or(0)` in the waits.
TEST_F(RealChromiumAutomationTest, RecordingAnAnimatedAndAStaticPage) {
  ASSERT_TRUE(drive(action::Open{site.url("animated.html")}).has_value());
  EXPECT_EQ(out(action::RecordStart{}),
            "recording at 1440\u00d7900; `nolm browser record stop` when done");
  EXPECT_EQ(error(action::RecordStart{}), "already recording; `nolm browser record stop` first");
  // Three seconds of the page, timed by the frames' own capture times: counted
  // from the first frame seen, which comes late on a loaded machine.
  ASSERT_TRUE(eventually([&] { return automation().recorded_frames(id).value_or(0) >= 1; }, 60s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return automation().recorded_frames(id).value_or(0) >= 5; }, 60s));
  // If the five frames took longer than three seconds, this returns at once.
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  // And one frame taken after that: a loaded machine can stall the capture
  // for longer than the last frame's hold.
  const std::size_t at_three = automation().recorded_frames(id).value_or(0);
  ASSERT_TRUE(
      eventually([&] { return automation().recorded_frames(id).value_or(0) > at_three; }, 60s));
  auto video = drive(action::RecordStop{"My Run"});
  ASSERT_TRUE(video.has_value()) << video.error();
  const auto folder = home.path() / "browser" / "recordings" / id;
  // The name is put in lower case with a dash for the space. The second recording under the same
  // name gets "-2", so the first video stays.
  EXPECT_EQ(video->output, (folder / "my-run.mp4").string());
  auto [format, seconds] = probe_video(video->output);
  EXPECT_EQ(format, "h264|2880|1800|yuv420p") << "twice the viewport's pixels";
  // The frames span about 3 s (more on a loaded machine), the last one shown
  // 1.5 s: a last frame up to 1.5 s before the stop still makes 3 s.
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 30.0);

  ASSERT_TRUE(drive(action::Open{site.url("static.html")}).has_value());
  ASSERT_TRUE(drive(action::RecordStart{}).has_value());
  // Let the capture run for a while: nothing changes, nothing more is kept.
  ASSERT_TRUE(eventually([&] { return automation().recorded_frames(id).has_value(); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The capture goes on running, but a picture equal to the last one is not kept, so a still page
  // stays at its first frame.
  EXPECT_EQ(automation().recorded_frames(id), 1u) << "one frame to the encoder";
  auto again = drive(action::RecordStop{"My Run"});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->output, (folder / "my-run-2.mp4").string());
  // The stop above ended the recording, so a second one finds nothing to end and must say so
  // instead of giving the old file again.
  EXPECT_EQ(error(action::RecordStop{}), "nothing is recording; `nolm browser record start` first");
}

}  // namespace
}  // namespace nolm::headless
