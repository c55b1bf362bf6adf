// The browser pane's commands and the runtime's removal in a build whose
// browser is the system's chromium, with no embedded one.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/commands/bodies.h"
#include "desktop/table_call.h"
#include "embedded_browser/main_thread.h"
#include "embedded_browser/pane_commands.h"
#include "events/event_sink.h"

namespace nolm::desktop_commands::table_testing {
namespace {

using PaneCommands = TableHome;

// Held as json so that it compares equal to the parsed error value of an answer.
const json kNoBrowser = "Chromium is not available in this build";

// Reading the arguments comes before the refusal, so a refusal with this text also shows that the
// arguments were accepted. Moves, history and tabs answer with an empty list instead of an error.
TEST_F(PaneCommands, JobsForTheBrowsersThreadAreRefusedAndTheListsAreEmpty) {
  struct Case {
    std::string name;
    json args;
    Answered answer;
  };
  // Whole and fractional numbers are mixed on purpose: both 1 and 2.5 have to pass as coordinates.
  const json layout = {{"sessionId", "s1"}, {"x", 1},          {"y", 2.5},
                       {"width", 300},      {"height", 200.0}, {"visible", true}};
  // The pins are given empty, as an object with names, and as plain values in order; each form is
  // read and then meets the same refusal.
  const Case cases[] = {
      {"browser_layout", layout, err(kNoBrowser)},
      {"browser_pins", {{"pins", json::array()}}, err(kNoBrowser)},
      {"browser_pins",
       {{"pins", {{{"tab", 3}, {"x", 0}, {"y", 0}, {"width", 5}, {"height", 6}}}}},
       err(kNoBrowser)},
      {"browser_pins", {{"pins", {{3, 0, 0, 5.5, 6}}}}, err(kNoBrowser)},
      {"browser_nav", {{"sessionId", "s1"}, {"action", "Back"}}, err(kNoBrowser)},
      {"browser_nav", {{"sessionId", "s1"}, {"action", "back"}, {"tab", 7}}, err(kNoBrowser)},
      {"browser_open",
       {{"sessionId", "s1"}, {"url", "https://a.test/"}, {"newTab", true}, {"tab", 2}},
       err(kNoBrowser)},
      {"browser_close", {{"sessionId", "s1"}, {"id", 2}}, err(kNoBrowser)},
      {"browser_activate", {{"sessionId", "s1"}, {"id", 2}}, err(kNoBrowser)},
      {"browser_devtools", {{"sessionId", "s1"}}, err(kNoBrowser)},
      {"browser_move", {{"sessionId", "s1"}, {"id", 2}, {"to", 9}}, ok(json::array())},
      {"browser_history", {{"sessionId", "s1"}}, ok(json::array())},
      // The snapshot posts no job to that thread: with no browser listed there
      // is no tab to picture.
      {"browser_snapshot", {{"sessionId", "s1"}}, err("no tab is open")},
      {"browser_snapshot", {{"sessionId", "s1"}, {"tab", nullptr}}, err("no tab is open")},
      {"browser_snapshot", {{"sessionId", "s1"}, {"tab", 3}}, err("no tab is open")},
      {"browser_pick", {{"sessionId", "s1"}, {"start", true}}, err(kNoBrowser)},
      {"browser_tabs", {{"sessionId", "s1"}}, ok(json::array())},
  };
  // The name and arguments are printed with a mismatch, since the rows share one line of code and
  // most share one answer.
  for (const auto& c : cases) EXPECT_EQ(table_call(c.name, c.args), c.answer) << c.name << c.args;
  // None of the calls above may leave a browser folder behind in the data directory.
  EXPECT_FALSE(fs::exists(data() / "browser"));
}

// A pin with a missing height gets no default, a tab of 1.5 is not cut to 1, and a text is not
// taken for a list.
TEST_F(PaneCommands, PinsAndTabsAreReadStrictly) {
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {{{"pins", {{{"tab", 3}, {"x", 0}, {"y", 0}, {"width", 5}}}}}, "missing field `height`"},
      {{{"pins", {{{"tab", 1.5}, {"x", 0}, {"y", 0}, {"width", 5}, {"height", 1}}}}},
       "invalid type: floating point `1.5`, expected i32"},
      {{{"pins", "none"}}, "invalid type: string \"none\""},
  };
  for (const auto& c : cases) {
    Answered got = table_call("browser_pins", c.args);
    EXPECT_FALSE(got.ok) << c.args;
    // An assertion, because reading a non-string as std::string below would throw.
    ASSERT_TRUE(got.value.is_string()) << c.args;
    EXPECT_TRUE(got.value.get<std::string>().starts_with(
        "invalid args `pins` for command `browser_pins`: "))
        << got.value;
    EXPECT_NE(got.value.get<std::string>().find(c.text), std::string::npos) << got.value;
  }
  // A tab number must be whole and fit 32 bits. 4294967296 is 2 to the 32nd; cut down to 32 bits
  // it would become 0 and pass for a real tab.
  EXPECT_FALSE(table_call("browser_snapshot", {{"sessionId", "s"}, {"tab", 2.5}}).ok);
  EXPECT_FALSE(table_call("browser_snapshot", {{"sessionId", "s"}, {"tab", 4294967296}}).ok);
}

// The app's main thread as a queue the test runs by hand.
class HeldThread : public embedded_browser::MainThread {
 public:
  // Takes the task and reports success without running it, so a test can look at the state between
  // a post and its effect.
  Result<> post(std::function<void()> task) override {
    tasks.push_back(std::move(task));
    return {};
  }
  void run() {
    // The queue is emptied before the first task runs. A task that posts another one then adds to
    // a fresh list, kept for the next run(), and does not disturb the loop.
    for (auto& task : std::exchange(tasks, {})) task();
  }
  std::vector<std::function<void()>> tasks;
};

// Traced with base 1000: 1050 is dropped for want of a main thread; 1005 and 1002 wait in the
// queue, and running them gives 1005; then 1009 and 0 are queued, and running them gives 1009.
TEST_F(PaneCommands, TheShutterIsRaisedOnTheMainThreadAndOnlyGrows) {
  // Process-wide: start above whatever an earlier test left.
  const std::uint64_t base = 1000;
  // Without the app the report is dropped, and still answered.
  EXPECT_EQ(table_call("browser_shutter_ready", {{"shot", base + 50}}), ok());
  EXPECT_LT(shutter_count(), base + 50);
  auto main = std::make_shared<HeldThread>();
  // From here on reports are posted to the held queue instead of being dropped.
  embedded_browser::reset_main_thread_handle_for_tests(main);
  EXPECT_EQ(table_call("browser_shutter_ready", {{"shot", base + 5}}), ok());
  EXPECT_EQ(table_call("browser_shutter_ready", {{"shot", base + 2}}), ok());
  // Both reports are already answered, yet the count has not moved: the answer does not wait for
  // the main thread.
  EXPECT_LT(shutter_count(), base + 2);
  main->run();
  EXPECT_EQ(shutter_count(), base + 5);
  EXPECT_EQ(table_call("browser_shutter_ready", {{"shot", base + 9}}), ok());
  // A negative shot is refused while the arguments are read. Zero is valid and merely too low to
  // change the count.
  EXPECT_FALSE(table_call("browser_shutter_ready", {{"shot", -1}}).ok);
  EXPECT_EQ(table_call("browser_shutter_ready", {{"shot", 0}}), ok());
  main->run();
  EXPECT_EQ(shutter_count(), base + 9);
  // The handle is shared by the whole process, so it is cleared for the tests that expect no main
  // thread.
  embedded_browser::reset_main_thread_handle_for_tests(nullptr);
}

// A screenshot's wait ends when the pane reports its shot, from any thread,
// and at its limit when no report comes.
TEST_F(PaneCommands, AScreenshotWaitsForItsShotOrItsLimit) {
  namespace asio = boost::asio;
  // The count outlives a single test, so the numbers start above its present value; a fixed base
  // might already be reached.
  const std::uint64_t base = embedded_browser::ready_shot() + 100;
  asio::io_context io;
  // Without the guard run() could return for lack of work before the first coroutine is spawned,
  // and the waits would never proceed.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  // Long enough that only the report can end it in time.
  auto raised = asio::co_spawn(
      io, embedded_browser::wait_for_shutter(base + 2, std::chrono::minutes(10)), asio::use_future);
  // One below the wanted shot, so the wait has to go on through the 50 ms.
  embedded_browser::shot_ready(base + 1);
  EXPECT_EQ(raised.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // One above the wanted shot: the wait ends at any count that reaches it, not just at the exact
  // number.
  embedded_browser::shot_ready(base + 3);
  ASSERT_EQ(raised.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(raised.get());
  // A lower report than one already seen does not lower the count.
  embedded_browser::shot_ready(base);
  EXPECT_EQ(embedded_browser::ready_shot(), base + 3);

  auto unanswered = asio::co_spawn(
      io, embedded_browser::wait_for_shutter(base + 4, std::chrono::milliseconds(20)),
      asio::use_future);
  ASSERT_EQ(unanswered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // False tells the caller that the 20 ms ran out without the shot; the wait above gave true.
  EXPECT_FALSE(unanswered.get());
  // The guard goes before the join, because run() does not return while it is held.
  work.reset();
  runner.join();
}

// The expected state depends on the machine: with the system's browser present it is "ready" with
// a version and a size, otherwise "absent". The download command succeeds in both cases.
TEST_F(PaneCommands, TheRuntimeIsTheSystemsChromium) {
  Answered status = table_call("chromium_status");
  ASSERT_TRUE(status.ok);
  ASSERT_TRUE(status.value.is_object());
  const std::string state = status.value.value("state", "");
  if (std::filesystem::exists("/usr/lib/chromium/chromium")) {
    EXPECT_EQ(state, "ready");
    EXPECT_FALSE(status.value.value("version", "").empty());
    EXPECT_GT(status.value.value("sizeBytes", 0ull), 1'000'000ull);
  } else {
    EXPECT_EQ(state, "absent");
  }
  EXPECT_EQ(table_call("chromium_download"), ok());
}

TEST_F(PaneCommands, RemovingChromiumPointsAtThePackageAndTouchesNothing) {
  // The old download folder, with NOLM_HOME elsewhere.
  const fs::path runtime_dir = home() / ".nolm" / "cef" / "158.0.6";
  fs::create_directories(runtime_dir / "lib");
  testing::write_file(runtime_dir / "lib" / "libcef.so", "engine");
  // Starts listening before the call, so an event sent during it is caught.
  events::EventCapture capture;
  EXPECT_EQ(table_call("chromium_remove"),
            err("Chromium comes with the system here; remove it with the system's package "
                "manager (`sudo apt remove chromium`)"));
  EXPECT_EQ(file_text(runtime_dir / "lib" / "libcef.so"), "engine");
  // No status event may be sent, since nothing was removed. Other events are allowed, and so is
  // none.
  for (const auto& e : capture.events()) EXPECT_NE(e.name, "chromium_status");
  EXPECT_FALSE(fs::exists(data() / "cef"));
}

}  // namespace
}  // namespace nolm::desktop_commands::table_testing
