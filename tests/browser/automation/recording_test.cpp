// Screen recording over the fake backend, with real JPEG frames and
// Debian's ffmpeg: starting and stopping, what holds frames back, the tab
// or session going away, and the texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "base/base64.h"
#include "browser_automation/state.h"
#include "fake_backend.h"
#include "runtime/child_process.h"
#include "store/data_dir.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace nolm::browser::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nolm::testing::eventually;

// Runs recording actions through `drive` against a fake backend and checks the messages it was
// sent, the events it kept and the files left on disk. The fixture installs an `answer` hook that
// plays the page, handing out prepared JPEG frames. Capturing goes on beside the test, so tests
// wait with `eventually` or `frames_at_least` before they look, and read the backend's log as a
// copy made under its mutex. The usual path is start, wait for frames, disturb something, stop,
// then compare times and order in that log. Tearing down ends the session and waits for capturing
// to finish.
class RecordingTest : public testing::AutomationTest {
 protected:
  // The frames are made once for the suite and kept as base64 text in a static, since each test
  // gets a fixture object of its own. If ffmpeg fails, the assert returns before anything is added
  // to `frames_`.
  static void SetUpTestSuite() {
    nolm::testing::TempDir dir;
    // The test pattern changes from frame to frame, so the three pictures differ and count as a
    // moving page.
    auto made = runtime::run_capture(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=10", "-frames:v", "3", (dir.path() / "f%d.jpg").string()},
        runtime::Environment::current());
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error());
    // ffmpeg numbers its output images from 1, so the files are f1.jpg to f3.jpg while `frames_`
    // is indexed from 0.
    for (int i = 1; i <= 3; ++i)
      frames_.push_back(
          base64_encode(nolm::testing::read_file(dir.path() / ("f" + std::to_string(i) + ".jpg"))));
  }

  // Members are initialised before this body runs, so NOLM_HOME already names this test's own
  // folder when the store is told to forget the old one.
  RecordingTest() {
    store::forget_data_dir_for_tests();
    tab = backend.add_tab(session, "https://a.test/", true);
    auto l = core.limits();
    l.recording.between_attempts = 10ms;
    core.set_limits(l);
    // The hook plays the page for every command. Moving captures cycle through the pictures:
    // counts 0, 1, 2, 3 give frames 0, 1, 2, 0. With `still` set it is always frame 0 and the
    // counter stays put.
    backend.answer = [this](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
      if (m["method"] == "Page.captureScreenshot") {
        // A reply without "data" is a successful command that carries no image, which is what a
        // failing start has to cope with.
        if (never_paints) return nlohmann::json::object();
        const int n = still ? 0 : captures++ % 3;
        return nlohmann::json{{"data", frames_[n]}};
      }
      // Every script gets the point (5, 6) as its result, which the click test later expects to
      // find in the ring's script.
      if (m["method"] == "Runtime.evaluate")
        return nlohmann::json{{"result", {{"value", {{"x", 5}, {"y", 6}}}}}};
      return nlohmann::json::object();
    };
  }
  // The hook uses this object's atomics, which are destroyed before the base class's members.
  // Ending the session first and then waiting for the capture tasks keeps a late capture from
  // reaching them.
  ~RecordingTest() override {
    core.forget_session_automation(session);
    EXPECT_TRUE(eventually([&] { return core.capture_tasks() == 0; }, 30s));
    store::forget_data_dir_for_tests();
  }

  fs::path folder() { return home.path() / "browser" / "recordings" / session; }
  // The error code makes a folder that does not exist yet read as an empty list instead of
  // throwing. Directory order is unspecified, hence the sort.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  struct Sent {
    std::string method;
    nlohmann::json params;
    Clock::time_point at;
  };
  // Copies the log under the lock, because captures may append to it while a test is reading. The
  // times are kept so that a test can compare them with its own clock readings.
  std::vector<Sent> sent() {
    std::lock_guard lock(backend.mutex);
    std::vector<Sent> out;
    for (const auto& s : backend.sent)
      out.push_back({s.message["method"], s.message["params"], s.at});
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(backend.mutex);
    return backend.events;
  }
  // A session without a recording counts as zero frames, so this times out and returns false
  // instead of failing on an empty value.
  bool frames_at_least(std::uint64_t n) {
    return eventually([&] { return core.recorded_frames(session).value_or(0) >= n; }, 30s);
  }

  static inline std::vector<std::string> frames_;
  nolm::testing::TempDir home;
  // Must stay below `home`: it is initialised from that path, and members are initialised in the
  // order they are declared.
  nolm::testing::ScopedEnv env{"NOLM_HOME", home.path().c_str()};
  const std::string session = "0123abcd-0001";
  std::int32_t tab = 0;
  // Atomic because the hook may run on another thread while the test changes the flags.
  std::atomic<int> captures{0};
  std::atomic<bool> still{false};
  std::atomic<bool> never_paints{false};
};

// Any session id names its recordings' folder when it is one file-name
// component; one that would climb out of "recordings" records nothing.
TEST_F(RecordingTest, TheWholeIdNamesTheFolderWhenItIsOneComponent) {
  for (const std::string id : {"Task one", "-x", "s_1.v2"}) {
    SCOPED_TRACE(id);
    backend.add_tab(id, "https://a.test/", true);
    auto on = drive(id, action::RecordStart{});
    ASSERT_TRUE(on.has_value()) << on.error();
    auto off = drive(id, action::RecordStop{"run"});
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_EQ(off->output, (home.path() / "browser" / "recordings" / id / "run.mp4").string());
    EXPECT_TRUE(fs::is_regular_file(off->output));
    // The destructor only ends `session`, so each extra id has to be ended here.
    core.forget_session_automation(id);
  }
  for (const std::string id : {"..", "a/b", "a:b"}) {
    SCOPED_TRACE(id);
    backend.add_tab(id, "https://a.test/", true);
    EXPECT_EQ(drive(id, action::RecordStart{}).error(), id + " is not a session id");
    core.forget_session_automation(id);
  }
  EXPECT_FALSE(fs::exists(home.path() / "browser" / "b"));
  // The refusal has to come before any folder is made; "a/b" would otherwise leave "a" behind.
  EXPECT_FALSE(fs::exists(home.path() / "browser" / "recordings" / "a"));
}

TEST_F(RecordingTest, StartingAndStopping) {
  EXPECT_EQ(drive(session, action::RecordStop{}).error(),
            "nothing is recording; `nolm browser record start` first");
  auto on = drive(session, action::RecordStart{});
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ(on->output, "recording at 1440\u00d7900; `nolm browser record stop` when done");
  // The refused start must not disturb the running one, whose frames are counted next.
  EXPECT_EQ(drive(session, action::RecordStart{}).error(),
            "already recording; `nolm browser record stop` first");
  ASSERT_TRUE(frames_at_least(4));
  const auto name = files();
  ASSERT_EQ(name.size(), 1u);
  EXPECT_TRUE(name[0].ends_with(".mov"));
  // The first non-digit must be the dot of the four-character ".mov": in a 14-character name it
  // sits at index 10, which is 14 - 4.
  EXPECT_EQ(name[0].find_first_not_of("0123456789"), name[0].size() - 4) << "named by the time";

  auto off = drive(session, action::RecordStop{"My Run"});
  ASSERT_TRUE(off.has_value()) << off.error();
  // The given name is lowercased and its space becomes a dash. The .mov is already gone when the
  // stop returns, so the listing below needs no waiting.
  EXPECT_EQ(off->output, (folder() / "my-run.mp4").string());
  EXPECT_EQ(off->data, (nlohmann::json{{"path", off->output}, {"truncated", false}}));
  EXPECT_EQ(files(), std::vector<std::string>{"my-run.mp4"});
  EXPECT_TRUE(eventually([&] { return core.capture_tasks() == 0; }, 30s)) << "the capture ends";

  // The page is rendered at twice its size while recorded, and given back.
  bool doubled = false, cleared = false;
  // The log is in sending order, so `cleared` only becomes true if the clear follows an override
  // with exactly these values.
  for (const auto& s : sent()) {
    if (s.method == "Emulation.setDeviceMetricsOverride")
      doubled = s.params ==
                nlohmann::json{
                    {"width", 1440}, {"height", 900}, {"deviceScaleFactor", 2}, {"mobile", false}};
    if (s.method == "Emulation.clearDeviceMetricsOverride") cleared = doubled;
    if (s.method == "Page.captureScreenshot") {
      EXPECT_EQ(s.params, (nlohmann::json{{"format", "jpeg"}, {"quality", 90}}));
    }
  }
  EXPECT_TRUE(doubled && cleared);
  // The fake keeps the events a desktop pane would be told.
  auto told = events();
  // Exactly three are expected, so the refused stop and the refused second start must have told
  // nothing.
  std::vector<nlohmann::json> recording;
  for (const auto& [name, payload] : told)
    if (name != "browser_driven") recording.push_back(payload);
  ASSERT_EQ(recording.size(), 3u);
  EXPECT_EQ(recording[0],
            (nlohmann::json{{"sessionId", session}, {"recording", true}, {"tab", tab}}));
  EXPECT_EQ(recording[1],
            (nlohmann::json{{"sessionId", session}, {"recording", false}, {"tab", nullptr}}));
  EXPECT_EQ(recording[2]["shooting"], false);
}

TEST_F(RecordingTest, TwoStartsAtOnceMakeOneRecording) {
  auto one = std::async(std::launch::async, [&] { return drive(session, action::RecordStart{}); });
  auto two = std::async(std::launch::async, [&] { return drive(session, action::RecordStart{}); });
  auto first = one.get(), second = two.get();
  // Either start may win; unequal results mean that exactly one did, and the error is then taken
  // from the loser.
  EXPECT_NE(first.has_value(), second.has_value());
  EXPECT_EQ((first ? second : first).error(),
            "already recording; `nolm browser record stop` first");
  ASSERT_TRUE(frames_at_least(2));
  EXPECT_EQ(files().size(), 1u) << "one movie";
  // A stop racing a screenshot: each waits for the other, both end whole.
  auto shot = std::async(std::launch::async, [&] { return drive(session, action::Screenshot{}); });
  auto stop = drive(session, action::RecordStop{});
  ASSERT_TRUE(stop.has_value()) << stop.error();
  auto taken = shot.get();
  EXPECT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(eventually([&] { return core.capture_tasks() == 0; }, 30s));
  // Read only after the capture tasks have ended, since the clearing command may be sent after the
  // stop has returned.
  std::string last;
  for (const auto& s : sent())
    if (s.method.starts_with("Emulation.")) last = s.method;
  EXPECT_EQ(last, "Emulation.clearDeviceMetricsOverride") << "no override is left behind";
}

TEST_F(RecordingTest, AStaticPageGivesOneFrame) {
  still = true;
  ASSERT_TRUE(drive(session, action::RecordStart{}).has_value());
  // Wait for captures well past the first, then count what reached the encoder.
  ASSERT_TRUE(eventually(
      [&] {
        int shots = 0;
        for (const auto& s : sent()) shots += s.method == "Page.captureScreenshot";
        return shots >= 10;
      },
      30s));
  // At least ten captures were asked for, yet one frame was recorded: a picture equal to the one
  // before is not written again.
  EXPECT_EQ(core.recorded_frames(session), 1u);
  ASSERT_TRUE(drive(session, action::RecordStop{}).has_value());
}

TEST_F(RecordingTest, ANavigationHoldsFramesBackAndTheOverrideComesBack) {
  ASSERT_TRUE(drive(session, action::RecordStart{}).has_value());
  ASSERT_TRUE(frames_at_least(2));
  // Taken before the call, so a gap measured from here is never shorter than the time since the
  // navigation was noted.
  const auto navigated = Clock::now();
  core.note_navigation(tab);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : sent())
          if (s.at > navigated && s.method == "Emulation.setDeviceMetricsOverride") return true;
        return false;
      },
      30s));
  ASSERT_TRUE(drive(session, action::RecordStop{}).has_value());
  for (const auto& s : sent()) {
    if (s.at <= navigated) continue;
    if (s.method == "Page.captureScreenshot") {
      EXPECT_GE(s.at - navigated, 150ms) << "no frame within 150 ms of the navigation";
    }
    if (s.method == "Emulation.setDeviceMetricsOverride") {
      EXPECT_GE(s.at - navigated, 150ms);
      EXPECT_EQ(s.params["deviceScaleFactor"], 2);
    }
  }
}

TEST_F(RecordingTest, TypingIsSlowedAndClicksShowARing) {
  ASSERT_TRUE(drive(session, action::RecordStart{}).has_value());
  // The pauses are lower bounds; a loaded machine only makes them longer.
  for (auto [length, pause] : {std::pair{57, 70ms}, std::pair{100, 40ms}}) {
    // The pause shrinks as the text grows, so both lengths take about four seconds: 57 × 70 ms is
    // 3.99 s and 100 × 40 ms is 4 s.
    const auto from = Clock::now();
    ASSERT_TRUE(
        drive(session, action::Type{locator::Target{"#q"}, std::string(length, 'x')}).has_value());
    std::vector<Clock::time_point> inserts;
    for (const auto& s : sent())
      if (s.at >= from && s.method == "Input.insertText") inserts.push_back(s.at);
    ASSERT_EQ(inserts.size(), static_cast<std::size_t>(length)) << "one character at a time";
    for (std::size_t i = 1; i < inserts.size(); ++i) EXPECT_GE(inserts[i] - inserts[i - 1], pause);
  }

  const auto from = Clock::now();
  ASSERT_TRUE(drive(session, action::Click{locator::Target{"#b"}}).has_value());
  std::optional<Clock::time_point> ring;
  std::vector<std::string> order;
  for (const auto& s : sent()) {
    // Captures carry on during the click and fall anywhere between its steps, so they are left out
    // of the order.
    if (s.at < from || s.method == "Page.captureScreenshot") continue;
    const std::string expression = s.params.value("expression", "");
    if (expression.find("2147483647") != std::string::npos) {
      ring = s.at;
      EXPECT_TRUE(expression.ends_with("(5, 6)")) << expression;
      order.push_back("ring");
    } else if (s.method == "Input.dispatchMouseEvent") {
      order.push_back(s.params["type"]);
      if (s.params["type"] == "mouseMoved") {
        // Stops the test before `ring` is dereferenced if the mouse moved with no ring shown.
        ASSERT_TRUE(ring.has_value());
        EXPECT_GE(s.at - *ring, 150ms);
      }
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"ring", "mouseMoved", "mousePressed", "mouseReleased"}));
  ASSERT_TRUE(drive(session, action::RecordStop{}).has_value());
}

TEST_F(RecordingTest, AScreenshotPausesTheRecordingAndPutsItsSizeBack) {
  ASSERT_TRUE(drive(session, action::RecordStart{}).has_value());
  ASSERT_TRUE(frames_at_least(2));
  // The old hook is copied into the new one before it is replaced. Screenshots ask for png and the
  // recording for jpeg, which tells them apart here.
  backend.answer =
      [inner = backend.answer](const nlohmann::json& m) -> std::optional<Result<nlohmann::json>> {
    if (m["method"] == "Page.captureScreenshot" && m["params"]["format"] == "png")
      return nlohmann::json{{"data", base64_encode("\x89PNG")}};
    return inner(m);
  };
  const auto from = Clock::now();
  ASSERT_TRUE(drive(session, action::Screenshot{}).has_value());
  std::vector<std::string> metrics;
  // A clearing command has no scale factor and would show up as 0, so it could not pass for the
  // expected 1 and then 2.
  for (const auto& s : sent())
    if (s.at >= from && s.method.starts_with("Emulation."))
      metrics.push_back(s.method + " " + s.params.value("deviceScaleFactor", json(0)).dump());
  EXPECT_EQ(metrics, (std::vector<std::string>{"Emulation.setDeviceMetricsOverride 1",
                                               "Emulation.setDeviceMetricsOverride 2"}))
      << "the recording's size is put back, not cleared";
  ASSERT_TRUE(drive(session, action::RecordStop{}).has_value());
}

TEST_F(RecordingTest, AClosedTabStillGivesAVideoAndAnEndedSessionNone) {
  ASSERT_TRUE(drive(session, action::RecordStart{}).has_value());
  ASSERT_TRUE(frames_at_least(3));
  // Losing the tab ends the capturing but keeps the recording, which can still be stopped for its
  // video.
  core.forget_closed_tab(tab);
  EXPECT_TRUE(eventually([&] { return core.capture_tasks() == 0; }, 30s)) << "capturing stops";
  {
    std::lock_guard lock(backend.mutex);
    backend.tabs.erase(tab);
  }
  auto video = drive(session, action::RecordStop{});
  ASSERT_TRUE(video.has_value()) << video.error();
  EXPECT_TRUE(fs::exists(video->output));

  backend.add_tab(session, "https://a.test/", true);  // adopted as the agent's tab
  ASSERT_TRUE(drive(session, action::RecordStart{}).has_value());
  ASSERT_TRUE(frames_at_least(2));
  // Ending the session, unlike closing the tab, discards the recording; only the first video
  // remains.
  core.forget_session_automation(session);
  EXPECT_TRUE(eventually(
      [&] {
        auto left = files();
        return left.size() == 1 && left[0] == fs::path(video->output).filename();
      },
      30s))
      << "the partial recording is deleted";
  EXPECT_EQ(drive(session, action::RecordStop{}).error(),
            "nothing is recording; `nolm browser record start` first");
}

TEST_F(RecordingTest, StartsThatFail) {
  // Without ffmpeg: the hint, and nothing made or told.
  {
    auto l = core.limits();
    l.recording.ffmpeg_folders = {};
    core.set_limits(l);
    const char* saved = std::getenv("PATH");
    // Copied because the pointer from getenv may no longer hold after setenv changes the variable.
    const std::string path = saved ? saved : "";
    ::setenv("PATH", home.path().c_str(), 1);
    // An EXPECT, so that PATH and the folders are put back even when it fails.
    EXPECT_EQ(drive(session, action::RecordStart{}).error(),
              "recording needs ffmpeg on this machine; install it with `sudo apt install ffmpeg`");
    ::setenv("PATH", path.c_str(), 1);
    l.recording.ffmpeg_folders = recording::RecordingLimits{}.ffmpeg_folders;
    core.set_limits(l);
  }
  EXPECT_FALSE(fs::exists(home.path() / "browser" / "recordings"));
  for (const auto& [name, payload] : events()) EXPECT_EQ(name, "browser_driven");

  // A page that never paints: three tries, then the start fails and the
  // movie goes.
  never_paints = true;
  EXPECT_EQ(drive(session, action::RecordStart{}).error(),
            "could not start recording: no image came back");
  EXPECT_TRUE(eventually([&] { return files().empty(); }, 30s));
  int captures_sent = 0;
  for (const auto& s : sent()) captures_sent += s.method == "Page.captureScreenshot";
  // Counts the whole log, so it also shows that the start without ffmpeg took no capture.
  EXPECT_EQ(captures_sent, 3);
  EXPECT_EQ(drive(session, action::RecordStop{}).error(),
            "nothing is recording; `nolm browser record start` first");

  // A pane that cannot be laid out fails the start before the page is
  // touched, and the movie goes as well.
  never_paints = false;
  auto metrics_sent = [&] {
    int n = 0;
    for (const auto& s : sent()) n += s.method == "Emulation.setDeviceMetricsOverride";
    return n;
  };
  // The log is not emptied between the parts of this test, so only the difference in the count
  // matters.
  const int metrics_before = metrics_sent();
  {
    std::lock_guard lock(backend.mutex);
    backend.refuse_layout = true;
  }
  EXPECT_EQ(drive(session, action::RecordStart{}).error(),
            "could not start recording: the window is gone");
  EXPECT_TRUE(eventually([&] { return files().empty(); }, 30s));
  EXPECT_EQ(metrics_sent(), metrics_before);
  EXPECT_EQ(drive(session, action::RecordStop{}).error(),
            "nothing is recording; `nolm browser record start` first");
}

}  // namespace
}  // namespace nolm::browser::automation
