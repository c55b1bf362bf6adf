// Live transcription with the system's PocketSphinx model, fed through the
// capture buffer as the microphone fills it: the streamed answer, the
// two-second tail rule, a feed failure, lending the model, cancel and a
// change of model during the recording.

#include "transcription/live.h"

#include <thread>

#include <gtest/gtest.h>

#include "runtime/background.h"
#include "speech_samples.h"
#include "support/eventually.h"
#include "transcription/kit.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

// Follows a live transcription from its start to its answer, with the test playing the microphone.
// The fixture owns the engine and the capture buffer: a test starts the stream, waits until the
// engine has lent its model, delivers samples, and hands what the stream has not drained to
// `finish` as the tail. The kit's run count, compared before and after, tells whether the text
// came from the stream or from a run over the recording. Other tests break that path with a
// failing feed, a cancel, a forgotten model or a model that cannot load.
constexpr const char* kLiveModelId = "pocketsphinx-en-us";

// 16 kHz mono to `rate` (a multiple of 16000) with `channels` copies.
std::vector<float> widened(const std::vector<float>& mono, uint32_t rate, uint16_t channels) {
  // Whole-number division, so 48000 gives 3.
  const size_t factor = rate / 16000;
  std::vector<float> out;
  // Stops one short because each step needs the next sample: n samples give (n - 1) * factor *
  // channels values, so 3 samples at 48 kHz in stereo give 12. Written as i + 1 < size, it also
  // ends at once on an empty input, where size() - 1 would wrap round.
  for (size_t i = 0; i + 1 < mono.size(); ++i) {
    for (size_t k = 0; k < factor; ++k) {
      // A straight line between neighbours: from 0 to 0.3 with factor 3 it gives 0, 0.1 and 0.2,
      // and the next step starts at 0.3.
      float v = mono[i] + (mono[i + 1] - mono[i]) * static_cast<float>(k) / factor;
      for (uint16_t c = 0; c < channels; ++c) out.push_back(v);
    }
  }
  return out;
}

// Holds what outlives a single recording. `source` must be called before `deliver`, `drained` or
// `tail`, since it makes the buffer they use.
class Live : public DataDirTest {
 protected:
  Live() : hello(spoken(root.path(), "hello world")) {}

  SpeechModel model() const { return *find_speech_model(kLiveModelId); }
  // Each call puts a new buffer in place, so a second recording in one test starts empty. The
  // fixture and the stream share ownership of it.
  LiveSource source(uint32_t rate = 16000, uint16_t channels = 1) {
    buffer = make_capture_buffer(rate, channels, kCaptureCap);
    return LiveSource{buffer, rate, channels};
  }
  void deliver(const std::vector<float>& samples) { deliver_samples(*buffer, level, samples); }
  // True once the reader has taken all that was delivered. The position and the size are read
  // under the buffer's lock because the stream moves on another thread.
  bool drained() {
    std::lock_guard lock(buffer->lock);
    return buffer->read_position == buffer->samples.size();
  }
  // Takes what the stream has not drained, in the format of `rate_` and `channels_`; these must
  // match the arguments given to `source`.
  std::vector<float> tail() {
    return take_recorded_audio(*buffer, rate_of(), channels_of()).value().tail;
  }
  uint32_t rate_of() const { return rate_; }
  uint16_t channels_of() const { return channels_; }
  // The optional is empty when there is no live answer at all; a Result inside it holds the text
  // or an error.
  std::optional<LiveResult> finish(LiveTranscription& live, std::vector<float> rest) {
    return run(finish_live_transcription(send_live_finish(live, std::move(rest))));
  }
  bool lent() const { return engine.state().lent.load(); }

  std::vector<float> hello;
  TranscriptionEngine engine;
  std::shared_ptr<CaptureBuffer> buffer;
  LevelWord level{0};
  uint32_t rate_ = 16000;
  uint16_t channels_ = 1;
};

TEST_F(Live, TheStreamHeardWhileRecordingAnswersWithoutARun) {
  ASSERT_GT(hello.size(), 8000u) << "espeak-ng gave no speech";
  for (auto [rate, channels] : {std::pair<uint32_t, uint16_t>{16000, 1}, {48000, 2}}) {
    SCOPED_TRACE(rate);
    rate_ = rate;
    channels_ = channels;
    LiveTranscription live =
        start_live_transcription(engine, model(), source(rate, channels), 20ms);
    ASSERT_TRUE(eventually([&] { return lent(); }, 60s)) << "warmed and borrowed at the start";
    // Read as a baseline, since the fixture's earlier recordings may have added to the count; only
    // the difference matters.
    const uint64_t runs = kit::run_count();
    std::vector<float> audio = widened(hello, rate, channels);
    // Half a second of interleaved values: 48000 * 2 / 2 = 48000 for the stereo case.
    std::vector<float> pause(rate * channels / 2, 0.0f);
    deliver(pause);
    deliver(audio);
    deliver(pause);
    // Without this wait the tail could be longer than two seconds, and a run would answer in place
    // of the stream.
    ASSERT_TRUE(eventually([&] { return drained(); }, 60s));
    auto result = finish(live, tail());
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no answer");
    EXPECT_EQ(**result, "hello world");
    EXPECT_EQ(kit::run_count(), runs) << "the text came from the stream";
    EXPECT_FALSE(lent()) << "the model is back before the answer";
    EXPECT_EQ(run(loaded_model_id(engine)), std::string(kLiveModelId));
  }
}

// Nothing is drained (the poll is longer than the test), so the whole
// recording is the tail: two seconds of frames still stream, one more runs.
TEST_F(Live, ATailOfMoreThanTwoSecondsIsRunOnce) {
  // `extra` is both the samples beyond two seconds and the number of runs expected: 32000 samples
  // stream with 0 runs, 32001 cause 1.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    LiveTranscription live = start_live_transcription(engine, model(), source(), 10min);
    ASSERT_TRUE(eventually([&] { return lent(); }, 60s));
    std::vector<float> audio = hello;
    // Fills up with silence to the exact length, two seconds at 16000 a second.
    audio.resize(32000 + extra, 0.0f);
    deliver(audio);
    const uint64_t runs = kit::run_count();
    auto result = finish(live, tail());
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, "hello world");
    EXPECT_EQ(kit::run_count(), runs + extra);
  }
}

TEST_F(Live, AFeedFailureIsLoggedOnceAndTheAnswerComesFromOneRun) {
  LiveTranscription live = start_live_transcription(engine, model(), source(), 20ms);
  ASSERT_TRUE(eventually([&] { return lent(); }, 60s));
  const uint64_t runs = kit::run_count();
  ::testing::internal::CaptureStderr();
  // Set once the model is lent and before any samples are delivered, so the failure meets this
  // recording's stream.
  fail_next_stream_feed_for_tests("stream feed: backend error (status 8)");
  deliver(std::vector<float>(8000, 0.0f));
  deliver(hello);
  deliver(std::vector<float>(8000, 0.0f));
  ASSERT_TRUE(eventually([&] { return drained(); }, 60s));
  auto result = finish(live, tail());
  // Taken after the answer, so a line logged while finishing would be caught as well.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, "hello world");
  // Compared whole, so a second line from the feeds that follow would fail the test.
  EXPECT_EQ(log, "[transcription stream err] stream feed: backend error (status 8)\n");
  EXPECT_EQ(kit::run_count(), runs + 1);
}

TEST_F(Live, ATranscriptionWaitsWhileTheModelIsLentAndCancelReturnsIt) {
  // An optional, so that the test can destroy the transcription midway, which is how it is
  // cancelled.
  auto live = std::make_optional(start_live_transcription(engine, model(), source(), 20ms));
  ASSERT_TRUE(eventually([&] { return lent() && running_live_streams() == 1; }, 60s));
  std::atomic<bool> done{false};
  std::optional<Result<std::string>> text;
  // A thread of its own, as block_on holds its caller until the model is back. `text` is a plain
  // variable and is read only after the join.
  std::thread other([&] {
    text = runtime::block_on(transcribe_with_engine(engine, std::string(kLiveModelId),
                                                    model_source().system_model_dir, hello));
    done = true;
  });
  // Some polls of the stream go by; the other transcription still waits.
  deliver(hello);
  ASSERT_TRUE(eventually([&] { return drained(); }, 60s));
  EXPECT_FALSE(done.load());
  live.reset();  // cancel: the queue closes and the stream ends within a poll
  ASSERT_TRUE(eventually([&] { return !lent() && running_live_streams() == 0; }, 60s));
  other.join();
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "hello world");
}

TEST_F(Live, AnotherModelChosenDuringTheRecordingFreesTheLentOne) {
  LiveTranscription live = start_live_transcription(engine, model(), source(), 20ms);
  ASSERT_TRUE(eventually([&] { return lent(); }, 60s));
  // Returns while the model is still lent, so it does not wait for the stream to give it back.
  run(forget_loaded_model(engine));  // as selecting another model does
  deliver(hello);
  auto result = finish(live, tail());
  // The recording under way still gets its answer from the model it borrowed.
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE(lent());
  EXPECT_EQ(run(loaded_model_id(engine)), std::nullopt) << "freed, not put back";
}

TEST_F(Live, AModelThatCannotLoadHasNoLiveStream) {
  ModelSource source_rows = default_model_source();
  // Only the folder of the system model changes; the other rows stay as they are by default.
  source_rows.system_model_dir = root / "missing";
  ScopedModelSource scoped(std::move(source_rows));
  ::testing::internal::CaptureStderr();
  LiveTranscription live = start_live_transcription(engine, model(), source(), 20ms);
  // There is no wait for `lent` here, because a model that fails to load is never lent.
  LiveReply reply = send_live_finish(live, {});
  auto result = run(finish_live_transcription(std::move(reply)));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result) << "no answer: the recorder runs the recording after stop";
  EXPECT_TRUE(
      log.starts_with("could not warm the transcription model: could not load the "
                      "transcription model: load "))
      << log;
  EXPECT_FALSE(lent());
}

}  // namespace
}  // namespace nolm::transcription
