// Dictation on this machine: start, level, stop, cut and cancel from the
// window and the Devaze, the speaker mute, and a suspend (sent by a fake
// logind on a private system bus) cutting a dictation short.

#include <gtest/gtest.h>

#include "analytics/feature_usage.h"
#include "dictation_recorder/forwarded.h"
#include "recorder_fixture.h"
#include "runtime/clock.h"
#include "support/server_process.h"
#include "support/source_paths.h"
#include "transcription/kit.h"
#include "transcription/recordings.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

// Runs whole dictations against a private sound server and compares the answers, mostly as JSON
// text. Speech from espeak-ng is played through the server, while the commands of the window and
// of the Devaze act on one shared TranscriptionState, so the side that started a dictation decides
// what the other is told. A model has to be chosen before a start, or the start answers false and
// records nothing. Derived fixtures change the microphone's format, leave the microphone out, or
// add a private bus on which a fake logind announces suspends.
class Recorder : public DataDirTest {
 protected:
  // With std::nullopt the server has no source. The speech in hello is empty when espeak-ng fails,
  // and nothing is checked here; the first test asserts its length.
  explicit Recorder(std::optional<std::string> mic = "format=s16le rate=16000 channels=1")
      : pulse(root / "pulse", mic), hello(spoken(root.path(), "hello world")) {
    EXPECT_TRUE(pulse.ready());
  }
  ~Recorder() override {
    // A recording left by a failed test closes before the server goes.
    run(cancel_transcription(*state));
    state.reset();
  }

  // A failed assertion returns from this helper alone; the calling test runs on.
  void choose_system_model() {
    auto chosen = run(select_transcription_model(std::string("pocketsphinx-en-us")));
    ASSERT_TRUE(chosen) << chosen.error();
  }
  RecorderOptions options() {
    RecorderOptions o;
    // The state keeps a pointer to the fixture's clock, so the clock must outlive it.
    o.clock = &clock;
    o.live_poll = 40ms;
    return o;
  }
  // The flag goes with the microphone's format: false for the default 16 kHz mono, true for the 48
  // kHz float stereo of RecorderFloat.
  void say(const std::vector<float>& mono, bool float_stereo_48k = false) {
    say_into(pulse, *state, mono, float_stereo_48k);
  }
  fs::path recordings() const { return data() / "recordings"; }

  runtime::ManualClock clock{std::chrono::system_clock::now()};
  testing::PrivatePulse pulse;
  std::vector<float> hello;
  // Declared last because options() takes the address of clock, which must be built before the
  // state and destroyed after it.
  std::unique_ptr<TranscriptionState> state = std::make_unique<TranscriptionState>(options());
};

TEST_F(Recorder, ADictationEndToEndAnswersTheLiveText) {
  // At 16 kHz, 8000 samples are half a second; a failed espeak-ng run gives none.
  ASSERT_GT(hello.size(), 8000u) << "espeak-ng gave no speech";
  choose_system_model();
  auto started = run(start_transcription(*state));
  ASSERT_TRUE(started) << started.error();
  // Null means the dictation started; false, as in the next test, means no model was ready.
  EXPECT_TRUE(started->is_null());
  // Waits until the model is lent before taking the baseline below, so that the later comparison
  // covers the stop.
  ASSERT_TRUE(eventually([&] { return state->engine.state().lent.load(); }, 60s));
  const uint64_t runs = kit::run_count();
  say(hello);
  EXPECT_GT(run(transcription_level(*state)), 0.1f);
  EXPECT_EQ(run(transcription_level(*state)), 0.0f) << "no new audio since the last read";
  auto stopped = run(stop_transcription(*state, 0, "app"));
  EXPECT_EQ(outcome_text(stopped), R"({"kind":"text","value":"hello world"})");
  EXPECT_EQ(kit::run_count(), runs) << "the text came from the live stream";
  // The file is gone by now, so the folder left behind is the evidence that a save took place.
  EXPECT_TRUE(fs::exists(recordings())) << "saved";
  EXPECT_TRUE(files_in(recordings()).empty()) << "and removed once transcribed";
  EXPECT_EQ(run(transcription_level(*state)), 0.0f) << "nothing records";
  // With no dictation in progress a stop answers "empty"; "noAudio" is the answer for one that
  // heard nothing.
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"empty"})");
}

TEST_F(Recorder, SilenceIsNoAudioAndNoModelIsNotReady) {
  auto started = run(start_transcription(*state));
  ASSERT_TRUE(started) << started.error();
  // A missing model is a successful call with the value false, not an error.
  EXPECT_EQ(*started, nlohmann::json(false)) << "no installed model is selected";
  EXPECT_EQ(captured(*state), 0u);

  choose_system_model();
  ASSERT_TRUE(run(start_transcription(*state)));
  say(std::vector<float>(8000, 0.0f));
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"noAudio"})");
  EXPECT_TRUE(files_in(recordings()).empty()) << "nothing saved";
}

TEST_F(Recorder, ASecondStartLosesTheFirstAndCancelKeepsNothing) {
  choose_system_model();
  ASSERT_TRUE(run(start_transcription(*state)));
  say(hello);
  ASSERT_TRUE(run(start_transcription(*state)));
  // The new recording may already hold a little silence, so the count is compared with the
  // speech's length and not with zero.
  EXPECT_LT(captured(*state), hello.size()) << "a fresh recording";
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"noAudio"})");

  ASSERT_TRUE(run(start_transcription(*state)));
  say(hello);
  run(cancel_transcription(*state));
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"empty"})");
  EXPECT_TRUE(files_in(recordings()).empty());
}

// The mute waits 700 ms of the test's clock; a stop before then never mutes.
TEST_F(Recorder, TheSpeakersAreMutedAfterTheDelayAndRestoredAtStop) {
  choose_system_model();
  ASSERT_EQ(pulse.muted("speakers"), "no");
  ASSERT_TRUE(run(start_transcription(*state)));
  // The mute must be asleep before the clock moves. If the clock were advanced first, the 700 ms
  // would count from the later time and the mute would not come due.
  ASSERT_TRUE(clock.wait_sleeping(1, 20s));
  EXPECT_EQ(clock.asked().back(), 700ms);
  EXPECT_EQ(pulse.muted("speakers"), "no");
  clock.advance(700ms);
  ASSERT_TRUE(eventually([&] { return pulse.muted("speakers") == "yes"; }, 60s));
  run(stop_transcription(*state, 0, "app"));
  // Read without waiting: the speakers must be restored by the time the stop has answered.
  EXPECT_EQ(pulse.muted("speakers"), "no");

  ASSERT_TRUE(run(start_transcription(*state)));
  ASSERT_TRUE(clock.wait_sleeping(1, 20s));
  // Stops while the mute is still asleep; the advance that follows wakes it after the dictation
  // has ended.
  run(stop_transcription(*state, 0, "app"));
  clock.advance(700ms);
  ASSERT_TRUE(eventually([&] { return clock.sleeping() == 0; }, 60s));
  // The delayed mute finds the restore came first; a second of real time
  // for it to have gone wrong.
  EXPECT_FALSE(eventually([&] { return pulse.muted("speakers") == "yes"; }, 1s));
}

TEST_F(Recorder, TheWindowAndTheDevazeRefuseEachOthersDictation) {
  choose_system_model();
  auto devaze = run(devaze_start_transcription(*state));
  ASSERT_TRUE(devaze && devaze->is_null());
  auto window = run(start_transcription(*state));
  ASSERT_FALSE(window);
  // The other side's start is an error with a message, unlike the false for a missing model, and
  // the running dictation is kept.
  EXPECT_EQ(window.error(), "The Devaze is dictating. Stop it there first.");
  run(devaze_cancel_transcription(*state));
  EXPECT_EQ(captured(*state), 0u);

  ASSERT_TRUE(run(start_transcription(*state)));
  auto refused = run(devaze_start_transcription(*state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Nolm is already dictating.");
  // The window holds the dictation here, so the Devaze's stop and cut are both refused and take no
  // audio from it.
  EXPECT_EQ(outcome_text(run(devaze_stop_transcription(*state, "devaze"))),
            "error: Dictation moved to Nolm's window.");
  EXPECT_EQ(outcome_text(run(cut_transcription(*state, "devaze"))),
            "error: Dictation moved to Nolm's window.");
  say(hello);
  EXPECT_EQ(run(devaze_transcription_level(*state)), 0.0f) << "not the Devaze's dictation";
  run(devaze_cancel_transcription(*state));
  EXPECT_GT(captured(*state), 0u) << "the Devaze's cancel leaves the window's dictation";
  run(cancel_transcription(*state));
}

TEST_F(Recorder, TheDevazesCutAnswersWhatWasSaidAndRecordingGoesOn) {
  choose_system_model();
  ASSERT_TRUE(run(devaze_start_transcription(*state)));
  // A cut with nothing said answers "empty", where a stop of a silent recording answers "noAudio".
  EXPECT_EQ(outcome_text(run(cut_transcription(*state, "devaze"))), R"({"kind":"empty"})")
      << "nothing said yet";
  say(hello);
  EXPECT_EQ(outcome_text(run(cut_transcription(*state, "devaze"))),
            R"({"kind":"text","value":"hello world"})");
  say(hello);
  // The phrase was said twice, yet this answer holds it once: the cut consumed the first, and the
  // stop covers what came after.
  EXPECT_EQ(outcome_text(run(devaze_stop_transcription(*state, "devaze"))),
            R"({"kind":"text","value":"hello world"})");
  // The Devaze's stop gives this error even when nothing records, where the window's stop would
  // answer "empty".
  EXPECT_EQ(outcome_text(run(devaze_stop_transcription(*state, "devaze"))),
            "error: Dictation moved to Nolm's window.");
}

TEST_F(Recorder, ARetryOfARecordingThatIsNotThereChangesNothing) {
  choose_system_model();
  std::string gone = (recordings() / "gone.wav").string();
  // The folder is made first, so that the file alone is missing.
  fs::create_directories(recordings());
  auto retried = run(retry_transcription(*state, gone));
  EXPECT_EQ(outcome_text(retried),
            "error: " + gone + " is not there any more: No such file or directory");
  auto saved = run(save_recording(hello));
  ASSERT_TRUE(saved);
  // The model choice survived the failed retry, and this successful one removes the file it read.
  EXPECT_EQ(outcome_text(run(retry_transcription(*state, saved->string()))),
            R"({"kind":"text","value":"hello world"})");
  EXPECT_FALSE(fs::exists(*saved));
}

// A retry passed on from the server counts who asked for it, as the other
// forwarded dictation commands do.
TEST_F(Recorder, AForwardedRetryCountsWhoAskedForIt) {
  choose_system_model();
  struct Case {
    nlohmann::json args_via;  // null: no "via"
    // Just the exact string "devaze" counts as the Devaze; an absent "via", a different case or a
    // number counts as "app".
    const char* counted;
  } cases[] = {{"devaze", "devaze"}, {nullptr, "app"}, {"Devaze", "app"}, {3, "app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args_via.dump());
    // Saved anew for each case, since a successful retry deletes the recording.
    auto saved = run(save_recording(hello));
    ASSERT_TRUE(saved);
    nlohmann::json args = {{"path", saved->string()}};
    if (!c.args_via.is_null()) args["via"] = c.args_via;
    // Created inside the loop, so the single event expected below belongs to this case's retry.
    analytics::UsageCapture usage;
    auto answer = run(answer_forwarded_dictation(*state, "retry_transcription", args));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"kind":"text","value":"hello world"})");
    auto events = usage.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].properties)["via"], c.counted);
  }
}

class RecorderFloat : public Recorder {
 protected:
  // At 48 kHz there are three frames for each one at the default 16 kHz, and two channels in each
  // frame.
  RecorderFloat() : Recorder("format=float32le rate=48000 channels=2") {}
};

TEST_F(RecorderFloat, FloatStereoAt48kGivesTheSameText) {
  choose_system_model();
  ASSERT_TRUE(run(start_transcription(*state)));
  say(hello, true);
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))),
            R"({"kind":"text","value":"hello world"})");
}

class RecorderNoMic : public Recorder {
 protected:
  RecorderNoMic() : Recorder(std::nullopt) {}
};

TEST_F(RecorderNoMic, AServerWithoutASourceHasNoMicrophone) {
  // The model is chosen so that the refusal can come from the microphone; without one the start
  // would answer false.
  choose_system_model();
  auto started = run(start_transcription(*state));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no microphone is available");
}

// A suspend announced by logind on a private system bus.
class RecorderSleep : public Recorder {
 protected:
  // The order matters: the bus socket must exist before the fake logind connects, and the fake
  // must be ready before watch_sleep looks for it. The event callback is set before the watch
  // begins, so an early interruption is not lost.
  RecorderSleep() {
    fs::create_directories(logind);
    bus.emplace(testing::start_program_at(
        "/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address()},
        testing::environment_with({}), root / "dbus.err"));
    EXPECT_TRUE(eventually([&] { return fs::exists(root / "bus"); }, 60s));
    fake.emplace(testing::start_program_at(
        "/usr/bin/python3",
        {std::string(NOLM_SOURCE_DIR) + "/tests/peers/fake_logind.py", address(), logind.string()},
        testing::environment_with({}), root / "logind.err"));
    EXPECT_TRUE(eventually([&] { return fs::exists(logind / "ready"); }, 60s))
        << testing::slurp(root / "logind.err");
    state->send_event = [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(emitted_lock);
      emitted.push_back(std::string(name) + " " + payload.dump());
    };
    watch_sleep(*state);
  }
  // The state belongs to the base class and outlives this class's members, so the watch has to end
  // while the bus, the lock and the event list still exist.
  ~RecorderSleep() override { state->sleep_watch.reset(); }
  std::string address() const { return "unix:path=" + (root / "bus").string(); }
  // Numbered files carry the exchange: the first call writes sleep-1 and waits for slept-1. The
  // recorder may still be saving when this returns, so tests wait for the interruption as well.
  void suspend() {
    ++sleeps;
    testing::write_file(logind / ("sleep-" + std::to_string(sleeps)), "");
    ASSERT_TRUE(
        eventually([&] { return fs::exists(logind / ("slept-" + std::to_string(sleeps))); }, 60s));
  }
  size_t interruptions() {
    std::lock_guard lock(emitted_lock);
    // The callback joins name and payload with a space, and a null payload is written as "null".
    return std::count(emitted.begin(), emitted.end(), "transcription_interrupted null");
  }

  fs::path logind = root / "logind";
  testing::ScopedEnv system_bus{"DBUS_SYSTEM_BUS_ADDRESS", address().c_str()};
  // Optional because the programs start in the constructor's body, once the folder exists. The
  // fake is declared after the bus and so is destroyed before it.
  std::optional<testing::Program> bus, fake;
  int sleeps = 0;
  std::mutex emitted_lock;
  std::vector<std::string> emitted;  // guarded by emitted_lock
};

TEST_F(RecorderSleep, ASuspendSavesTheDictationForTheNextStopThenLetsTheMachineSleep) {
  choose_system_model();
  ASSERT_TRUE(run(start_transcription(*state)));
  ASSERT_TRUE(eventually([&] { return fs::exists(logind / "inhibited-1"); }, 60s));
  // These are the arguments of logind's Inhibit call: what, who, why and mode. A "delay" lock
  // holds a suspend back for a limited time and does not forbid it.
  EXPECT_EQ(testing::slurp(logind / "inhibited-1"),
            "sleep Nolm Nolm saves the dictation being recorded delay");
  EXPECT_FALSE(fs::exists(logind / "released-1"));
  say(hello);
  suspend();
  ASSERT_TRUE(eventually([&] { return interruptions() == 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return fs::exists(logind / "released-1"); }, 60s))
      << "the machine may sleep once the recording is saved";
  auto stopped = run(stop_transcription(*state, 0, "app"));
  ASSERT_TRUE(stopped);
  auto* failed = std::get_if<recording::outcome::Failed>(&*stopped);
  ASSERT_TRUE(failed) << outcome_text(stopped);
  EXPECT_EQ(failed->message, "the computer went to sleep");
  ASSERT_TRUE(failed->audio_path);
  EXPECT_TRUE(fs::exists(*failed->audio_path));
  // The interrupted outcome is handed out once; the stop above took it.
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"empty"})");
  EXPECT_EQ(outcome_text(run(retry_transcription(*state, *failed->audio_path))),
            R"({"kind":"text","value":"hello world"})");
}

TEST_F(RecorderSleep, TheOutcomeWaitsForItsOwnSlotAndANewStartDropsIt) {
  choose_system_model();
  ASSERT_TRUE(run(devaze_start_transcription(*state)));
  say(hello);
  suspend();
  ASSERT_TRUE(eventually([&] { return interruptions() == 1; }, 60s));
  // The outcome is kept for the side that was dictating, so the window's stop neither receives nor
  // clears it.
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"empty"})")
      << "the window's stop meanwhile";
  auto devaze = run(devaze_stop_transcription(*state, "devaze"));
  ASSERT_TRUE(devaze && std::holds_alternative<recording::outcome::Failed>(*devaze))
      << outcome_text(devaze);

  ASSERT_TRUE(run(start_transcription(*state)));
  say(hello);
  suspend();
  // The count covers the whole test, so the second suspend brings it to 2.
  ASSERT_TRUE(eventually([&] { return interruptions() == 2; }, 60s));
  ASSERT_TRUE(run(start_transcription(*state)));  // drops the interrupted outcome
  EXPECT_EQ(outcome_text(run(stop_transcription(*state, 0, "app"))), R"({"kind":"noAudio"})");
}

TEST_F(RecorderSleep, ASuspendDuringAStartRefusesIt) {
  choose_system_model();
  TranscriptionState* target = state.get();
  std::atomic<bool> fired{false};
  state->options.after_open = [target, &fired, this] {
    // The suspend is sent once, even if the hook runs again.
    if (fired.exchange(true)) return;
    suspend();
    // Holds the start inside the hook until the state has noticed the suspend, so the start cannot
    // finish ahead of it.
    ASSERT_TRUE(eventually([&] { return target->sleep_epoch.load() == 1; }, 60s));
  };
  auto started = run(start_transcription(*state));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The computer went to sleep.");
  EXPECT_EQ(captured(*state), 0u);
}

}  // namespace
}  // namespace nolm::transcription
