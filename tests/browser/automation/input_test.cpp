// Pointer, form and key input, screenshots and their texts over the fake
// backend: what is sent, in which order, and what is never sent.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>

#include "base/base64.h"
#include "browser_automation/state.h"
#include "fake_backend.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::browser::automation {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

// The page's scripts answer `script_value` (a point at (10, 20) unless a
// test changes it) and every other method succeeds.
class InputTest : public testing::AutomationTest {
 protected:
  InputTest() {
    // The tab is shown, so actions driven with session "s" have a current tab to act on.
    tab = backend.add_tab("s", "https://a.test/", true);
    backend.answer = [this](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
      if (m["method"] == "Input.dispatchMouseEvent") {
        if (fail_mouse) return std::unexpected(std::string("mouse refused"));
        // Called under the backend's lock: a press that starts a load.
        if (load_on_press && m["params"]["type"] == "mousePressed")
          backend.tabs[tab].state.loading = true;
        // Noted while the event is being posted, which is the only moment a test can see the flag
        // raised from inside a gesture. A refused event returns above and leaves no entry.
        input_seen.push_back(core.input_in_progress(tab));
      }
      // The value is nested as in a DevTools evaluation reply, where the outer `result` holds the
      // remote object and its `value` the script's outcome.
      if (m["method"] == "Runtime.evaluate")
        return nlohmann::json{{"result", {{"value", script_value}}}};
      return nlohmann::json::object();
    };
  }
  // The methods sent from `from` on, each with its "type" and click count.
  std::vector<std::string> sent_since(std::size_t from) {
    std::lock_guard lock(backend.mutex);
    std::vector<std::string> out;
    for (std::size_t i = from; i < backend.sent.size(); ++i) {
      const auto& p = backend.sent[i].message["params"];
      // Builds one comparable line per message: a first press reads "Input.dispatchMouseEvent
      // mousePressed 1", while a move has no click count and ends at its type.
      std::string line = backend.sent[i].message["method"];
      if (p.contains("type")) line += " " + p["type"].get<std::string>();
      if (p.contains("clickCount")) line += " " + std::to_string(p["clickCount"].get<int>());
      out.push_back(line);
    }
    return out;
  }
  std::size_t sent_count() {
    std::lock_guard lock(backend.mutex);
    return backend.sent.size();
  }
  // `at` throws when fewer messages were sent, so a missing message fails the test rather than
  // reading past the end.
  nlohmann::json params_of(std::size_t at) {
    std::lock_guard lock(backend.mutex);
    return backend.sent.at(at).message["params"];
  }

  std::int32_t tab = 0;
  // Read by `answer` at each evaluation, so a test changes it between actions, and all scripts of
  // one action see the same value.
  nlohmann::json script_value = {{"x", 10}, {"y", 20}};
  std::atomic<bool> fail_mouse = false;
  std::atomic<bool> load_on_press = false;
  // Filled under the backend's lock; the tests read it after `drive` has returned.
  std::vector<bool> input_seen;
};

TEST_F(InputTest, DoubleClickSendsItsEventsInOrderAndWaitsForNoLoad) {
  load_on_press = true;  // a click would wait for the load its press starts
  const auto from = sent_count();
  auto done = drive("s", action::DblClick{locator::Target{"#b"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->output, "double-clicked #b");
  EXPECT_EQ(
      sent_since(from),
      (std::vector<std::string>{
          "Runtime.evaluate", "Input.dispatchMouseEvent mouseMoved",
          "Input.dispatchMouseEvent mousePressed 1", "Input.dispatchMouseEvent mouseReleased 1",
          "Input.dispatchMouseEvent mousePressed 2", "Input.dispatchMouseEvent mouseReleased 2"}));
  // Counting from `from`, message 0 is the script that finds the point, 1 the move and 2 the first
  // press. Whole objects are compared, so an extra field would fail as well.
  EXPECT_EQ(
      params_of(from + 2),
      (nlohmann::json{
          {"type", "mousePressed"}, {"x", 10}, {"y", 20}, {"button", "left"}, {"clickCount", 1}}));
  EXPECT_EQ(params_of(from + 1), (nlohmann::json{{"type", "mouseMoved"}, {"x", 10}, {"y", 20}}));
  // Five entries for five mouse events: one move, two presses and two releases.
  EXPECT_EQ(input_seen, std::vector<bool>(5, true)) << "the tab counts as in input throughout";
  EXPECT_FALSE(core.input_in_progress(tab));
  EXPECT_EQ(backend.layouts, 1) << "the layout is put back after an input action";
}

TEST_F(InputTest, AGestureThatFailsStillEndsItsInput) {
  fail_mouse = true;
  EXPECT_EQ(drive("s", action::Hover{locator::Target{"#b"}}).error(), "mouse refused");
  // The flag has to fall on the error path too, otherwise the tab would go on counting as in input
  // after the gesture was over.
  EXPECT_FALSE(core.input_in_progress(tab));
  const auto from = sent_count();
  EXPECT_EQ(drive("s", action::Click{locator::Target{"#b"}}).error(), "mouse refused");
  EXPECT_EQ(sent_since(from),
            (std::vector<std::string>{"Runtime.evaluate", "Input.dispatchMouseEvent mouseMoved"}))
      << "nothing after the failed event";
  EXPECT_FALSE(core.input_in_progress(tab));

  // An element that cannot be reached is never pointed at.
  fail_mouse = false;
  // The script's reply carries a reason in place of a point, and the action turns that reason into
  // its error.
  script_value = {{"covered", "div#modal"}};
  EXPECT_EQ(drive("s", action::Click{locator::Target{"#b"}}).error(),
            "#b is covered by <div#modal>");
  script_value = {{"hidden", true}};
  EXPECT_EQ(drive("s", action::Hover{locator::Target{"#b"}}).error(), "#b is not visible");
  // Covers the whole test: the first two gestures were refused before the entry was made, and the
  // last two, with the mouse accepted again, would have left one had they sent an event.
  EXPECT_TRUE(input_seen.empty());
}

TEST_F(InputTest, ScrollingOptionsAndChecks) {
  auto from = sent_count();
  auto up = drive("s", action::Scroll{"up", 300});
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_EQ(up->output, "scrolled up 300");
  // Up is a negative vertical distance, so 300 becomes -300 with no horizontal part.
  EXPECT_EQ(params_of(from)["expression"], "window.scrollBy(0, -300); window.scrollY");
  EXPECT_EQ(drive("s", action::Scroll{"right", 12.5})->output, "scrolled right 12.5");
  // Directions are matched by exact case, and the check comes before the first message.
  from = sent_count();
  EXPECT_EQ(drive("s", action::Scroll{"Up", 300}).error(),
            "scroll up, down, left or right \u2014 not Up");
  EXPECT_EQ(sent_count(), from) << "nothing sent";

  // The wanted text is quoted and escaped in the error, so its own quote mark appears with a
  // backslash.
  script_value = {{"found", false}};
  EXPECT_EQ(drive("s", action::Select{locator::Target{"select"}, "x\"y"}).error(),
            "select has no option \"x\\\"y\"");
  script_value = {{"found", true}, {"value", "v1"}};
  EXPECT_EQ(drive("s", action::Select{locator::Target{"select"}, "Label"})->output,
            "selected Label in select")
      << "the wanted text, not the option's value";

  script_value = {{"notCheckable", true}};
  EXPECT_EQ(drive("s", action::Check{locator::Target{"#t"}}).error(), "#t is not a checkbox");
  // From here the page reports the box as checked. Check finds nothing to do and stops after
  // reading the state.
  script_value = true;
  from = sent_count();
  EXPECT_EQ(drive("s", action::Check{locator::Target{"#c"}})->output, "checked #c");
  EXPECT_EQ(sent_since(from), std::vector<std::string>{"Runtime.evaluate"}) << "no click";
  // A box that stays checked when clicked: one click, then the complaint.
  from = sent_count();
  // The reply stays `true` after the click as well, so the second look still finds the box
  // checked.
  EXPECT_EQ(drive("s", action::Uncheck{locator::Target{"#c"}}).error(),
            "#c did not change when clicked");
  // Exactly one press shows that the click is not repeated when the state fails to change, since a
  // second click could toggle a slow box back.
  auto sent = sent_since(from);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Input.dispatchMouseEvent mousePressed 1"), 1);
}

TEST_F(InputTest, InputWaitsForAScreenshotInFlightOnlySoLong) {
  // With a limit of 0 whole seconds input waits one whole second for a
  // capture that never ends, then goes on.
  core.set_limits([&] {
    // Starts from the fixture's limits and changes two. The call limit has to be far longer than
    // the wait under test: with the fixture's 1s, the capture could time out by itself and let the
    // input through for the wrong reason.
    auto l = core.limits();
    l.shots_idle_wait = 0ms;
    l.call_limit = 60s;
    return l;
  }());
  // Replaces the fixture's `answer` altogether, so `script_value` and `input_seen` play no part in
  // this test.
  backend.answer = [](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
    if (m["method"] == "Page.captureScreenshot") return std::nullopt;  // never answered
    if (m["method"] == "Runtime.evaluate")
      return nlohmann::json{{"result", {{"value", {{"x", 1}, {"y", 2}}}}}};
    return nlohmann::json::object();
  };
  // Sent straight through the core on another thread, because this call blocks until the tab is
  // forgotten below.
  auto shot = std::async(std::launch::async, [&] {
    return run(core.devtools_send(tab, "Page.captureScreenshot", {}));
  });
  // The hover may start only once the capture is registered; started earlier, it would find
  // nothing to wait for.
  eventually([&] { return core.pending_calls() >= 1; }, 1min);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(drive("s", action::Hover{locator::Target{"#b"}}).has_value());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 30s) << "bounded; the margin is for a loaded machine";
  // Ends the capture still pending, so that `get` returns now instead of after the rest of the 60s
  // limit.
  core.forget_closed_tab(tab);
  EXPECT_EQ(shot.get().error(), "the tab closed before answering");
}

TEST_F(InputTest, TypingFillingAndPressing) {
  auto from = sent_count();
  EXPECT_EQ(drive("s", action::Type{locator::Target{"#q"}, "h\u00e9llo"})->output, "typed into #q");
  // An assertion rather than an expectation, because the lines below index both messages: the
  // script that focuses the field, then the insert.
  ASSERT_EQ(sent_count(), from + 2) << "one insert for the whole text when not recorded";
  // The flag in the script is what tells the two actions apart: `false` for Type here and `true`
  // for Fill below.
  EXPECT_NE(params_of(from)["expression"].get<std::string>().find("el.focus(); if (false)"),
            std::string::npos);
  EXPECT_EQ(params_of(from + 1), (nlohmann::json{{"text", "h\u00e9llo"}}));
  from = sent_count();
  EXPECT_EQ(drive("s", action::Fill{locator::Target{"#q"}, "x"})->output, "filled #q");
  EXPECT_NE(params_of(from)["expression"].get<std::string>().find("el.focus(); if (true)"),
            std::string::npos);
  // A marker in the script's reply, not a failed call, reports that the selector matched nothing.
  // Type makes an error of it, while the visibility question below makes an answer.
  script_value = {{"__missing", true}};
  EXPECT_EQ(drive("s", action::Type{locator::Target{"#none"}, "x"}).error(),
            "nothing matches #none");
  // Asked whether a missing element is visible, the answer is no, not a failure.
  auto missing = drive("s", action::Is{browser::Is::Visible, locator::Target{"#none"}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->output, "false");

  from = sent_count();
  EXPECT_EQ(drive("s", action::Press{"Ctrl+Shift+K"})->output, "pressed Ctrl+Shift+K");
  EXPECT_EQ(sent_since(from), (std::vector<std::string>{"Input.dispatchKeyEvent rawKeyDown",
                                                        "Input.dispatchKeyEvent keyUp"}));
  from = sent_count();
  // The expression is parsed in full before the first event goes out, so a bad modifier cannot
  // leave a key pressed down.
  EXPECT_EQ(drive("s", action::Press{"Hyper+a"}).error(), "unknown modifier Hyper");
  EXPECT_EQ(sent_count(), from) << "nothing sent for a bad expression";
}

// Eight shots run here: two at once, three that fail in different ways, two whose names are
// checked and one with an unusable id. The final block then checks the order of everything they
// sent.
TEST_F(InputTest, ScreenshotsOneAtATimeAndAlwaysRestored) {
  nolm::testing::TempDir home;
  nolm::testing::ScopedEnv env("NOLM_HOME", home.path().c_str());
  // Follows the change of NOLM_HOME, so that a data directory remembered from an earlier test is
  // not used for these shots.
  store::forget_data_dir_for_tests();
  const std::string session = "0123abcd-99";
  backend.add_tab(session, "https://a.test/", true);
  std::atomic<int> shots{0};
  // The PNG signature is eight bytes, and the length is given so that they are taken by count.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  backend.answer = [&](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
    if (m["method"] != "Page.captureScreenshot") return nlohmann::json::object();
    // Numbers the captures in the order they arrive. The two parallel shots take 0 and 1 in either
    // order, and both are awaited before the next starts, so 2, 3 and 4 fall to the three failing
    // shots.
    switch (shots++) {
      case 2:
        return std::unexpected(std::string("capture refused"));
      case 3:
        // A number where base64 text is expected, which counts as no image at all.
        return nlohmann::json{{"data", 7}};
      case 4:
        // Text that is not base64: the percent sign is byte 37, and the first one, at offset 0, is
        // what the error names.
        return nlohmann::json{{"data", "%%%%"}};
      default:
        return nlohmann::json{{"data", base64_encode(image)}};
    }
  };
  auto one = std::async(std::launch::async, [&] { return drive(session, action::Screenshot{}); });
  auto two = std::async(std::launch::async, [&] { return drive(session, action::Screenshot{}); });
  for (auto* done : {&one, &two}) {
    auto shot = done->get();
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_EQ(nolm::testing::read_file(shot->output), image);
    EXPECT_TRUE(std::filesystem::path(shot->output).filename().string().starts_with("0123abcd-"));
  }
  EXPECT_EQ(drive(session, action::Screenshot{}).error(), "capture refused");
  EXPECT_EQ(drive(session, action::Screenshot{}).error(), "no image came back");
  EXPECT_EQ(drive(session, action::Screenshot{}).error(),
            "bad image data: invalid byte 37 at offset 0");
  // Any id names its shot by its first eight characters, unless they would
  // reach another folder.
  backend.add_tab("ab_c d.e-f", "https://a.test/", true);
  // Eight characters of the id are "ab_c d.e"; space, dot and underscore are kept, and the dash
  // after them is the separator.
  auto named = drive("ab_c d.e-f", action::Screenshot{});
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(std::filesystem::path(named->output).parent_path().filename(), "shots");
  EXPECT_TRUE(std::filesystem::path(named->output).filename().string().starts_with("ab_c d.e-"));
  // Characters, not bytes: a two-byte letter counts once.
  backend.add_tab("\u00e9t\u00e9-\u00e9t\u00e9-1", "https://a.test/", true);
  // The first eight characters end with the second dash, and the separator adds another, hence the
  // two dashes. They take twelve bytes; a cut after eight bytes would have stopped at the third
  // accented letter.
  auto accented = drive("\u00e9t\u00e9-\u00e9t\u00e9-1", action::Screenshot{});
  ASSERT_TRUE(accented.has_value()) << accented.error();
  EXPECT_TRUE(std::filesystem::path(accented->output)
                  .filename()
                  .string()
                  .starts_with("\u00e9t\u00e9-\u00e9t\u00e9--"))
      << accented->output;
  backend.add_tab("../../x", "https://a.test/", true);
  // The id is refused only when the file is to be named. The capture has been made by then, which
  // is why this shot counts as the eighth below.
  EXPECT_EQ(drive("../../x", action::Screenshot{}).error(), "../../x is not a session id");
  store::forget_data_dir_for_tests();

  // Each shot's override is cleared before the next one's is set, failed
  // captures included; every shot is numbered and ended.
  std::vector<std::string> metrics;
  {
    std::lock_guard lock(backend.mutex);
    for (const auto& sent : backend.sent) {
      const std::string method = sent.message["method"];
      if (method.starts_with("Emulation.")) metrics.push_back(method);
      if (method == "Emulation.setDeviceMetricsOverride") {
        EXPECT_EQ(
            sent.message["params"],
            (nlohmann::json{
                {"width", 1440}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}));
      }
    }
    // Failed shots are in the list too, so ending a shot does not depend on its success. The
    // rising order also shows that the two parallel shots did not overlap.
    EXPECT_EQ(backend.ended_shots, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    want.push_back("Emulation.setDeviceMetricsOverride");
    want.push_back("Emulation.clearDeviceMetricsOverride");
  }
  // Strict alternation is the point: two overlapping shots would give set, set, clear, clear, and
  // a failed shot that skipped its cleanup would leave two sets in a row.
  EXPECT_EQ(metrics, want);
}

// Modifiers are a bit mask with Alt 1, Ctrl 2, Meta 4 and Shift 8, so Ctrl+Shift gives 10 and Alt
// named twice is still 1. Modifier names ignore case and have aliases. A key that yields text is
// sent as `keyDown`, the others as `rawKeyDown`; Ctrl, Alt or Meta takes the text away from a
// character, while Ctrl+Enter keeps its "\r". Shift does not change the letter: "shift+a" still
// types "a".
TEST(KeyExpressions, TheEventsOfEachExpression) {
  struct Case {
    std::string expression;
    std::string key, code;
    int key_code, modifiers;
    std::string type;
    std::optional<std::string> text;
  } cases[] = {
      {"Ctrl+Shift+K", "K", "KeyK", 75, 10, "rawKeyDown", std::nullopt},
      {"shift+a", "a", "KeyA", 65, 8, "keyDown", "a"},
      {"Ctrl+Enter", "Enter", "Enter", 13, 2, "keyDown", "\r"},
      {"Return", "Enter", "Enter", 13, 0, "keyDown", "\r"},
      {"Space", " ", "Space", 32, 0, "keyDown", " "},
      {" ", " ", "", 32, 0, "keyDown", " "},
      {"+", "+", "", 0, 0, "keyDown", "+"},
      {"Ctrl++", "+", "", 0, 2, "rawKeyDown", std::nullopt},
      {"\u00e9", "\u00e9", "", 0, 0, "keyDown", "\u00e9"},
      {"CONTROL+a", "a", "KeyA", 65, 2, "rawKeyDown", std::nullopt},
      {"option+cmd+7", "7", "Digit7", 55, 5, "rawKeyDown", std::nullopt},
      {"Esc", "Escape", "Escape", 27, 0, "rawKeyDown", std::nullopt},
      {"Alt+Alt+Left", "ArrowLeft", "ArrowLeft", 37, 1, "rawKeyDown", std::nullopt},
      {"Meta+Tab", "Tab", "Tab", 9, 4, "rawKeyDown", std::nullopt},
  };
  for (const auto& c : cases) {
    auto events = parse_key_combo(c.expression);
    ASSERT_TRUE(events.has_value()) << c.expression << ": " << events.error();
    nlohmann::json want = {{"key", c.key},
                           {"code", c.code},
                           {"windowsVirtualKeyCode", c.key_code},
                           {"nativeVirtualKeyCode", c.key_code},
                           {"modifiers", c.modifiers},
                           {"type", "keyUp"}};
    // Compared before the text is added to `want`, so a release event that carried text would
    // fail.
    EXPECT_EQ(events->up, want) << c.expression;
    want["type"] = c.type;
    if (c.text) {
      want["text"] = *c.text;
      want["unmodifiedText"] = *c.text;
    }
    EXPECT_EQ(events->down, want) << c.expression;
  }
  // Key names, unlike modifier names, are case-sensitive, so "enter" is unknown. A plus sign
  // separates unless it is the key itself: "Ctrl++" above is valid, whereas "+a" has an empty
  // modifier and "Ctrl+" has no key after its separator.
  struct Bad {
    std::string expression, error;
  } bad[] = {
      {"Hyper+a", "unknown modifier Hyper"},
      {"+a", "unknown modifier "},
      {"Ctrl+", "unknown key Ctrl+"},
      {"enter", "unknown key enter"},
      {"F5", "unknown key F5"},
      {"", "unknown key "},
      {"Ctrl+ab", "unknown key ab"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(parse_key_combo(b.expression).error(), b.error) << b.expression;
}

// The pause is 70 ms until that would exceed the budget, then the budget shared out in whole
// milliseconds, rounded down. 57 characters at 70 ms take 3990 of the 4000 ms; for 58 the share is
// 68.9, so 68; beyond 4000 characters it is 0. An empty text must not divide by zero.
TEST(KeyExpressions, TypingPausesAddUpToTheBudget) {
  struct Case {
    std::size_t characters;
    long pause_ms;
  } cases[] = {{0, 70}, {1, 70}, {57, 70}, {58, 68}, {100, 40}, {4000, 1}, {4001, 0}, {5000, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(typing_pause(c.characters, 4000ms).count(), c.pause_ms) << c.characters;
}

// No exponent even for 1e21, no trailing zeros and no sign on negative zero.
TEST(AutomationTexts, PlainDecimals) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {{300, "300"},      {-300, "-300"}, {12.5, "12.5"},
               {0, "0"},          {-0.0, "0"},    {1e21, "1000000000000000000000"},
               {0.0001, "0.0001"}};
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text);
}

// Equal content hashes alike whatever holds it, one changed character changes the hash, and a lone
// byte above the ASCII range is told apart from an empty frame.
TEST(AutomationTexts, FrameHashesTellFramesApart) {
  EXPECT_EQ(frame_hash("abc"), frame_hash(std::string("abc")));
  EXPECT_NE(frame_hash("abc"), frame_hash("abd"));
  EXPECT_NE(frame_hash(""), frame_hash("\xff"));
}

}  // namespace
}  // namespace nolm::browser::automation

namespace nolm::browser::automation {
namespace {

// Repeated slashes, a trailing slash and "." are dropped before the last component is taken, so
// "/w/out/." names "out" in "/w". A path ending in ".." is refused rather than resolved, and a
// bare name is refused for want of a directory.
TEST(ScreenshotFiles, APathNamesItsLastComponent) {
  struct Case {
    std::string_view path;
    std::string_view parent;  // or the failure
    std::string_view name;
  };
  const Case cases[] = {
      {"/w/out/shot.png", "/w/out", "shot.png"},
      {"/w/out/shot.png/", "/w/out", "shot.png"},
      {"/w/out//shot.png", "/w/out", "shot.png"},
      {"/w/out/./shot.png", "/w/out", "shot.png"},
      {"/w/out/.", "/w", "out"},
      {"/w/", "/", "w"},
      {"/w/out/..", "the path names no file", ""},
      {"/w/../", "the path names no file", ""},
      {"/", "the path names no file", ""},
      {"//", "the path names no file", ""},
      {".", "the path names no file", ""},
      {"shot.png", "the path names no directory", ""},
  };
  for (const auto& c : cases) {
    auto got = screenshot_target(std::string(c.path));
    // An empty name marks a failing case, whose `parent` column then holds the expected error.
    if (c.name.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), c.parent) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
    EXPECT_EQ(got->parent, c.parent) << c.path;
    EXPECT_EQ(got->name, c.name) << c.path;
  }
}

// The checks of a screenshot's path are made before the file is opened; the
// opening itself follows no link and lands only inside the checkout, so a
// path swapped in between cannot lead out of it.
TEST(ScreenshotFiles, NeverWrittenThroughALinkOrOutsideTheCheckout) {
  nolm::testing::TempDir root, outside;
  // Resolved first, so that a link in the temporary folder's own path has no part in the cases
  // below.
  const auto checkout = std::filesystem::canonical(root.path());
  std::filesystem::create_directories(checkout / "in");

  ASSERT_TRUE(write_in_folder(checkout / "in", "a.png", "png", &checkout).has_value());
  EXPECT_EQ(nolm::testing::read_file(checkout / "in" / "a.png"), "png");
  struct stat st;
  ASSERT_EQ(::stat((checkout / "in" / "a.png").c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link made at the name after the checks.
  std::filesystem::create_symlink(outside.path() / "target.png", checkout / "in" / "b.png");
  EXPECT_EQ(write_in_folder(checkout / "in", "b.png", "png", &checkout).error(),
            "refusing to write through a symlink");
  // The writer that takes a whole path and no checkout refuses the same link.
  EXPECT_EQ(write_unless_symlink(checkout / "in" / "b.png", "png").error(),
            "refusing to write through a symlink");
  // The link's target never existed, so a write that followed the link would have created it.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "target.png"));

  // The folder swapped for a link out of the checkout after it was resolved.
  std::filesystem::create_directory_symlink(outside.path(), checkout / "swapped");
  // Here the file name is innocent and the folder is the link, so the refusal comes from where the
  // folder really lies, not from a check on the last component.
  EXPECT_EQ(write_in_folder(checkout / "swapped", "c.png", "png", &checkout).error(),
            "the folder moved out of the checkout");
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "c.png"));
}

}  // namespace
}  // namespace nolm::browser::automation
