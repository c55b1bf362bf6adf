// The engine: one load shared by runs, the quarter-second floor, the voice
// gate, the idle unload on a test clock, a model change during a load, and
// the kit's own answers over PocketSphinx and a GGUF file.

#include "transcription/engine.h"

#include <future>
#include <latch>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "speech_samples.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "transcription/kit.h"
#include "transcription/voice_gate.h"

namespace nolm::transcription {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

// Drives the transcription engine and the kit beneath it through short coroutines. A counting
// backend stands between the two, answering itself or passing the call on, so the tests can assert
// how many loads and runs a request caused. `run` blocks the test thread until its task is done,
// while `start` puts the task on the runtime and hands back a future, which the tests that hold a
// load open need because they must act meanwhile. Latches and a manual clock fix the order of
// events, and the last tests leave the engine out and call the kit directly.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}
// The task goes to the runtime's executor and the caller keeps its thread. An exception thrown in
// the task comes out of the future's get().
template <class T>
std::future<T> start(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::Runtime::global().executor(), std::move(task),
                               boost::asio::use_future);
}

const fs::path kSystemModel = "/usr/share/pocketsphinx/model/en-us";

// Counts what the engine asks of the kit, passing it on or answering itself.
struct CountingBackend {
  // The counters are atomic because the callbacks run away from the test thread that reads them.
  std::atomic<int> loads{0};
  std::atomic<int> runs{0};
  std::atomic<size_t> last_run_samples{0};
  std::function<void()> during_load;  // runs on the blocking pool
  // While false, no file is opened, so a path such as "/m" need not exist. It is looked at in each
  // call and is a plain bool, so set it before the first transcription.
  bool real = false;

  // Both callbacks hold `this`: the object must stay where it is and outlive the engine, so each
  // test declares it before the engine.
  EngineBackend backend() {
    return EngineBackend{
        [this](const fs::path& path) -> Result<ModelParts> {
          // Counted ahead of the hook, so a load that the hook is holding up already shows in
          // `loads`.
          ++loads;
          if (during_load) during_load();
          if (real) return load_model_and_session(path);
          return ModelParts{};
        },
        [this](kit::Session& session, std::span<const float> samples) -> Result<std::string> {
          ++runs;
          last_run_samples = samples.size();
          if (real) return run_transcription(session, samples);
          return std::string("fake text");
        }};
  }
};

TEST(Engine, TranscribesSpeechWithPocketSphinxAfterOneLoad) {
  testing::TempDir dir;
  std::vector<float> hello = spoken(dir.path(), "hello world");
  // At 16 kHz 8000 samples are half a second, well clear of the 4000-sample floor; the test ends
  // here when the voice gave less.
  ASSERT_GT(hello.size(), 8000u) << "espeak-ng gave no speech";
  CountingBackend counted;
  counted.real = true;
  TranscriptionEngine engine(counted.backend());

  // One sample under the floor of 4000. The samples are 0.3 and not zero, so it is the length that
  // gives the empty text, and the counters show that neither a load nor a run was spent on it.
  EXPECT_EQ(run(transcribe_with_engine(engine, "pocketsphinx-en-us", kSystemModel,
                                       std::vector<float>(3999, 0.3f)))
                .value(),
            "");
  EXPECT_EQ(counted.loads, 0);
  EXPECT_EQ(counted.runs, 0);

  // The same engine and model id serve both rounds, so the second must find the model that the
  // first one loaded.
  for (int round = 0; round < 2; ++round) {
    auto text = run(transcribe_with_engine(engine, "pocketsphinx-en-us", kSystemModel, hello));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello world");
  }
  EXPECT_EQ(counted.loads, 1);
  EXPECT_EQ(run(loaded_model_id(engine)), "pocketsphinx-en-us");
}

TEST(Engine, FourThousandSamplesRunAndSilenceRunsWhole) {
  CountingBackend counted;
  TranscriptionEngine engine(counted.backend());
  // A quarter of a second at 16000 samples a second is 4000, the shortest input that is run. It is
  // all zeros, so silence alone does not stop a run.
  EXPECT_EQ(run(transcribe_with_engine(engine, "m", "/m", std::vector<float>(4000, 0.0f))).value(),
            "fake text");
  EXPECT_EQ(counted.runs, 1);
  // The fake run sees what the gate passed only when it calls the gate
  // itself; the gate's own answer for silence is the whole input.
  EXPECT_EQ(filter_voice(std::vector<float>(16000, 0.0f)).size(), 16000u);
}

// Frames of a loud tone or of silence, in the order given ('s' or '.').
std::vector<float> frames(const std::string& pattern) {
  std::vector<float> out;
  for (char c : pattern) {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      // The tone starts again at i = 0 in each frame, so sample 0 of a loud frame is sin(0) = 0
      // and sample 1 is 0.5 * sin(0.3), about 0.148. Code that tells loud frames from silent ones
      // must not look at sample 0.
      out.push_back(c == 's' ? 0.5f * static_cast<float>(std::sin(i * 0.3)) : 0.0f);
    }
  }
  return out;
}

TEST(VoiceGateTest, KeepsSpeechWithItsPreRollAndHangover) {
  // The first three speech frames wait in the pre-roll with 29 frames before
  // them; the fourth lets those 32 through, itself, then 29 more.
  struct Case {
    const char* what;
    std::string pattern;
    // Counted in whole frames, silent ones included. With "ssss" after 40 silent frames the fourth
    // speech frame is frame 43, so frames 11 to 42, 43 and 44 to 72 pass: 32 + 1 + 29 = 62 of 84.
    size_t passed_frames;
    // Only the loud frames among those passed. It tells where the window lay when the total is 62
    // either way: with "ss" at frames 40 and 41 and the fourth later speech frame at 55, the
    // pre-roll reaches back to 23 and gives 6; with that frame at 85 it reaches back to 53 and
    // gives 4.
    size_t speech_frames_passed;
  } cases[] = {
      {"three speech frames alone are dropped", std::string(40, '.') + "sss" + std::string(40, '.'),
       0, 0},
      {"four speech frames keep the pre-roll and the hangover",
       std::string(40, '.') + "ssss" + std::string(40, '.'), 32 + 1 + 29, 4},
      {"a burst inside the hangover passes",
       std::string(40, '.') + "ssss" + std::string(10, '.') + "ss" + std::string(40, '.'),
       32 + 1 + 29, 6},
      {"a burst within the 32 frames before speech passes",
       std::string(40, '.') + "ss" + std::string(10, '.') + "ssss" + std::string(40, '.'),
       32 + 1 + 29, 6},
      {"a burst further back is dropped",
       std::string(40, '.') + "ss" + std::string(40, '.') + "ssss" + std::string(40, '.'),
       32 + 1 + 29, 4},
  };
  for (const auto& c : cases) {
    std::vector<float> in = frames(c.pattern);
    // A gate carries its pre-roll and hangover from push to push, so each case needs a new one.
    VoiceGate gate;
    gate.push(in);
    std::vector<float> out = gate.finish();
    EXPECT_EQ(out.size(), c.passed_frames * kFrameSamples) << c.what;
    size_t loud = 0;
    // Steps by whole frames and reads the second sample of each, since the first is zero in a loud
    // frame too.
    for (size_t at = 0; at + kFrameSamples <= out.size(); at += kFrameSamples)
      loud += out[at + 1] != 0.0f;
    EXPECT_EQ(loud, c.speech_frames_passed) << c.what;
  }
  // Pieces of any size make the same frames, and a short last piece is one
  // more frame at its own length.
  std::vector<float> in = frames(std::string(5, '.') + std::string(8, 's'));
  // Thirteen frames less 100 samples, so the input ends in the middle of a frame.
  in.resize(in.size() - 100);
  VoiceGate whole, pieces;
  whole.push(in);
  for (size_t at = 0; at < in.size(); at += 77) {
    // The last piece is cut to what is left, because a subspan reaching past the end is undefined.
    pieces.push(std::span<const float>(in).subspan(at, std::min<size_t>(77, in.size() - at)));
  }
  auto expected = whole.finish();
  // Nothing is dropped here: the fourth speech frame is frame 8, and the 8 frames before it fit in
  // the pre-roll of 32. The equal size also shows that the short last frame is neither lost nor
  // padded.
  EXPECT_EQ(expected.size(), in.size());
  EXPECT_EQ(pieces.finish(), expected);
}

TEST(Engine, TwoTranscriptionsTogetherLoadOnce) {
  CountingBackend counted;
  // Holds the one load open until the test thread has seen both requests.
  std::latch both_waiting(1);
  counted.during_load = [&] { both_waiting.wait(); };
  TranscriptionEngine engine(counted.backend());
  auto first = start(transcribe_with_engine(engine, "m", "/m", std::vector<float>(5000)));
  auto second = start(transcribe_with_engine(engine, "m", "/m", std::vector<float>(5000)));
  // Both have marked their use before the load may end.
  eventually([&] { return engine.state().last_use.load() >= 2; }, 1min);
  // Released any earlier, the first load could end before the second request came, and the test
  // would pass without two requests ever sharing a load.
  both_waiting.count_down();
  EXPECT_EQ(first.get().value(), "fake text");
  EXPECT_EQ(second.get().value(), "fake text");
  EXPECT_EQ(counted.loads, 1);
  // Only the load is shared; each request has its own run.
  EXPECT_EQ(counted.runs, 2);
}

TEST(Engine, AModelChosenDuringALoadFailsTheTranscription) {
  CountingBackend counted;
  // `loading` tells the test that the load has begun, and `release` keeps it from ending.
  std::latch loading(1), release(1);
  counted.during_load = [&] {
    // The latch starts at 1 and may not be counted below zero, so this hook suits a test with a
    // single load.
    loading.count_down();
    release.wait();
  };
  TranscriptionEngine engine(counted.backend());
  auto transcribed = start(transcribe_with_engine(engine, "old", "/old", std::vector<float>(5000)));
  loading.wait();
  // Runs to its end while the load is still held, so forgetting a model must not wait for a load:
  // `release` is counted down only afterwards.
  run(forget_loaded_model(engine));
  release.count_down();
  auto result = transcribed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the transcription model changed while transcribing");
  // The load that ended late must not put the old model back after it was forgotten.
  EXPECT_EQ(run(loaded_model_id(engine)), std::nullopt);
  EXPECT_EQ(counted.runs, 0);
}

TEST(Engine, UnloadsAfterSixHundredSecondsWithoutUse) {
  CountingBackend counted;
  // Time moves only through advance(). The engine is given the clock's address, so the clock is
  // declared first and outlives it.
  runtime::ManualClock clock(std::chrono::system_clock::time_point(1'000'000s));
  TranscriptionEngine engine(counted.backend(), kIdleTime, &clock);
  auto& state = engine.state();
  auto use = [&] {
    return run(transcribe_with_engine(engine, "m", "/m", std::vector<float>(5000)));
  };

  ASSERT_TRUE(use());
  // The idle check must be asleep on the clock before time moves; otherwise it would start its
  // wait from a later second than the test counts with.
  ASSERT_TRUE(clock.wait_sleeping(1, 10s));
  clock.advance(599s);
  // The first check is due at second 600, so at 599 it still sleeps.
  EXPECT_EQ(clock.sleeping(), 1u);
  ASSERT_TRUE(use());  // at second 599: the ten minutes start again
  // Two sleepers now: the first use's check, due at 600, and the second's, due at 599 + 600 =
  // 1199.
  ASSERT_TRUE(clock.wait_sleeping(2, 10s));
  clock.advance(1s);
  // The check runs on another thread, so its count is awaited before the model is looked at. At
  // second 600 the last use is 1 second old and the model stays.
  eventually([&] { return state.idle_checks.load() >= 1; }, 1min);
  EXPECT_EQ(run(loaded_model_id(engine)), "m");
  // Second 600 + 598 = 1198, one short of ten minutes after the last use.
  clock.advance(598s);
  EXPECT_EQ(run(loaded_model_id(engine)), "m");
  // Second 1199, exactly 600 after the use at 599: the limit itself is enough to unload.
  clock.advance(1s);
  eventually([&] { return state.idle_checks.load() >= 2; }, 1min);
  EXPECT_EQ(run(loaded_model_id(engine)), std::nullopt);
  EXPECT_EQ(counted.loads, 1);
}

TEST(Engine, TheKitNamesTheStepPathAndStatusOfAFailedLoad) {
  testing::TempDir dir;
  fs::path gguf = dir / "canary-180m-flash.gguf";
  // The four letters and 60 zero bytes get past the format check, so this file fails on its
  // architecture, where the plain text file already fails as GGUF.
  testing::write_file(gguf, std::string("GGUF") + std::string(60, '\0'));
  fs::path other = dir / "other.gguf";
  testing::write_file(other, "not a model");
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {gguf, "could not load the transcription model: load " + gguf.string() +
                 ": unsupported architecture (status 5)"},
      {other, "could not load the transcription model: load " + other.string() +
                  ": gguf load error (status 4)"},
      {dir / "missing.gguf", "could not load the transcription model: load " +
                                 (dir / "missing.gguf").string() + ": file not found (status 3)"},
      {dir.path(), "could not load the transcription model: load " + dir.path().string() +
                       ": file not found (status 3)"},
  };
  // With no backend given the engine asks the real kit, whose own error texts are compared here.
  TranscriptionEngine engine;
  for (const auto& c : cases) {
    // 5000 samples clear the floor, so a load is tried. The id is "m" for each path, and the
    // differing messages show that a failed load is not remembered under it.
    auto result = run(transcribe_with_engine(engine, "m", c.path, std::vector<float>(5000)));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.message);
  }
  // A code without a text of its own gets the general one, though a higher code, 20, has a text.
  EXPECT_EQ(kit::status_text(15), "unknown status");
  EXPECT_EQ(kit::status_text(20), "model does not serve the requested role");
}

// Each transcription starts from the model as loaded: what the decoder
// learnt of earlier speech and silence (its cepstral mean, its noise and
// voice estimates) does not change the words of the next.
TEST(Kit, OneRecordingGivesOneTextHoweverOftenAndAfterWhatever) {
  testing::TempDir dir;
  const std::vector<float> hello = spoken(dir.path(), "hello world");
  ASSERT_GT(hello.size(), 8000u) << "espeak-ng gave no speech";
  // 16000 * 5 / 2 = 40000 samples, two and a half seconds of quiet ahead of the same speech.
  std::vector<float> after_silence(16000 * 5 / 2, 0.0f);
  after_silence.insert(after_silence.end(), hello.begin(), hello.end());
  auto parts = load_model_and_session(kSystemModel);
  ASSERT_TRUE(parts) << parts.error();

  // Taken in turn on one session, so each recording follows the other as well as its own earlier
  // runs.
  const std::vector<const std::vector<float>*> recordings = {&hello, &after_silence};
  std::vector<std::string> first;
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < recordings.size(); ++i) {
      auto text = run_transcription(*parts->session, *recordings[i]);
      ASSERT_TRUE(text) << text.error();
      // The first round only collects the texts; the later 19 are held against them, and the words
      // themselves are checked after the loop.
      if (round == 0) {
        first.push_back(*text);
        continue;
      }
      EXPECT_EQ(*text, first[i]) << "recording " << i << " in round " << round;
    }
  }
  EXPECT_EQ(first[0], "hello world");
  EXPECT_EQ(first[1], "hello world");
}

TEST(Kit, StreamsGiveTheTextWhileTheSamplesArrive) {
  testing::TempDir dir;
  std::vector<float> hello = spoken(dir.path(), "hello world");
  auto parts = load_model_and_session(kSystemModel);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_TRUE(kit::stream_capabilities(*parts->model)->can_stream);
  ASSERT_TRUE(kit::transcribe_stream_begin(*parts->session));
  std::string partial;
  // Pieces of 2560 samples, 0.16 seconds at 16 kHz.
  for (size_t at = 0; at < hello.size(); at += 2560) {
    auto fed = kit::transcribe_stream_feed(
        *parts->session,
        std::span<const float>(hello).subspan(at, std::min<size_t>(2560, hello.size() - at)));
    ASSERT_TRUE(fed) << fed.error().text();
    // Replaced and not appended: each feed answers with the whole text so far.
    partial = *fed;
  }
  EXPECT_EQ(partial, "hello world");
  EXPECT_EQ(kit::transcribe_stream_finalize(*parts->session).value(), "hello world");
  // Finalizing ends the stream, so a further feed is refused as an invalid argument.
  EXPECT_EQ(kit::transcribe_stream_feed(*parts->session, hello).error().text(),
            "stream feed: invalid argument (status 1)");
}

}  // namespace
}  // namespace nolm::transcription
