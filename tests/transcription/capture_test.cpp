// The microphone's samples: the level, the buffer's hand-over to live
// transcription, the cap, the conversion to 16 kHz mono, and capture from a
// private PulseAudio server's pipe source.

#include "transcription/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "private_pulse.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "transcription/engine.h"
#include "transcription_fixture.h"

namespace nolm::transcription {
namespace {

using namespace std::chrono_literals;
using nolm::testing::eventually;

// Checks the capture path in three layers. The first tests hand floats straight to deliver_samples
// and look at the level word, the drains and the final take. The resampler tests need no buffer,
// and the Microphone tests send bytes through a pipe source, open_microphone and close_input to
// the same take_recorded_audio. Tests that take audio name the same rate and channels for the
// buffer and for the take.
std::shared_ptr<CaptureBuffer> buffer_of(uint32_t rate, uint16_t channels,
                                         std::chrono::milliseconds cap = kCaptureCap) {
  return make_capture_buffer(rate, channels, cap);
}

// The level is a magnitude: -0.5 gives 0.5, and the quieter 0.2 delivered later does not lower it.
// Reading it sets it back to 0.
TEST(Capture, TheLevelIsThePeakSinceTheLastReadAndIgnoresNaN) {
  auto buffer = buffer_of(16000, 1);
  LevelWord level{0};
  const float a[] = {0.1f, -0.5f, NAN, 0.25f};
  deliver_samples(*buffer, level, a);
  const float b[] = {0.2f};
  deliver_samples(*buffer, level, b);
  EXPECT_EQ(take_level(level), 0.5f);
  EXPECT_EQ(take_level(level), 0.0f) << "no delivery since the last read";
  deliver_samples(*buffer, level, {});
  EXPECT_EQ(take_level(level), 0.0f);
  // NaN is skipped for the level only and still stored: four samples and one make five, and the
  // empty delivery adds none.
  EXPECT_EQ(buffer->samples.size(), 5u);
}

// A drain moves a mark and removes nothing: after 100 drained and 50 new samples, the tail holds
// the 50 but the whole recording has 150.
TEST(Capture, DrainsHandOverOnlyWhatIsNewUntilTheRecordingIsTaken) {
  auto buffer = buffer_of(16000, 1);
  LevelWord level{0};
  std::vector<float> one(100, 0.5f), two(50, 0.25f);
  deliver_samples(*buffer, level, one);
  EXPECT_EQ(drain_new_samples(*buffer).size(), 100u);
  EXPECT_TRUE(drain_new_samples(*buffer).empty());
  deliver_samples(*buffer, level, two);
  auto taken = take_recorded_audio(*buffer, 16000, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->tail, two) << "the tail is what live transcription had not taken";
  ASSERT_TRUE(taken->mono16k);
  EXPECT_EQ(taken->mono16k->size(), 150u) << "16 kHz mono passes unchanged";
  // Delivery goes on after the take; only draining is held back. These 100 samples come out once
  // the mark is cleared.
  deliver_samples(*buffer, level, one);
  EXPECT_TRUE(drain_new_samples(*buffer).empty()) << "stopped until the mark is cleared";
  clear_finished_mark(*buffer);
  EXPECT_EQ(drain_new_samples(*buffer).size(), 100u);
}

TEST(Capture, SilenceAndNothingGiveNoAudio) {
  // Quiet is judged by magnitude, so a faint negative signal counts as silence too. The take
  // itself succeeds, and only its audio is absent, unlike the error of a poisoned buffer.
  for (std::vector<float> samples : {std::vector<float>{}, std::vector<float>(4000, 0.00009f),
                                     std::vector<float>(9, -0.00005f)}) {
    auto buffer = buffer_of(16000, 1);
    LevelWord level{0};
    deliver_samples(*buffer, level, samples);
    auto taken = take_recorded_audio(*buffer, 16000, 1);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->mono16k) << samples.size();
  }
}

TEST(Capture, StereoIsAveragedAndATrailingHalfFrameDropped) {
  auto buffer = buffer_of(16000, 2);
  LevelWord level{0};
  // The frames average to (0.2 + 0.4) / 2 = 0.3 and (-0.1 + 0.3) / 2 = 0.1; 0.9 has no right-hand
  // partner.
  const float samples[] = {0.2f, 0.4f, -0.1f, 0.3f, 0.9f};
  deliver_samples(*buffer, level, samples);
  auto taken = take_recorded_audio(*buffer, 16000, 2);
  ASSERT_TRUE(taken && taken->mono16k);
  ASSERT_EQ(taken->mono16k->size(), 2u);
  EXPECT_FLOAT_EQ((*taken->mono16k)[0], 0.3f);
  EXPECT_FLOAT_EQ((*taken->mono16k)[1], 0.1f);
}

TEST(Capture, APoisonedBufferRefusesToBeTakenAndDropsDeliveries) {
  auto buffer = buffer_of(16000, 1);
  LevelWord level{0};
  buffer->poisoned = true;
  std::vector<float> one(10, 0.5f);
  // A poisoned buffer makes delivery and drain do nothing, without an error; only the take reports
  // it.
  deliver_samples(*buffer, level, one);
  EXPECT_TRUE(buffer->samples.empty());
  EXPECT_TRUE(drain_new_samples(*buffer).empty());
  auto taken = take_recorded_audio(*buffer, 16000, 1);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "recording buffer was poisoned");
}

// The cap (60 minutes; here one second of 16 kHz) keeps what came first and
// says so once; stop still has what was kept.
TEST(Capture, ARecordingPastItsCapDropsTheRestWithOneLine) {
  auto buffer = buffer_of(16000, 1, 1000ms);
  LevelWord level{0};
  std::vector<float> chunk(6000, 0.5f);
  ::testing::internal::CaptureStderr();
  // 24000 samples meet a cap of 16000: two chunks fit, the third is cut after 4000 and the fourth
  // is dropped whole. Dropping the third whole would leave 12000.
  for (int i = 0; i < 4; ++i) deliver_samples(*buffer, level, chunk);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[transcription capture err] the recording reached 1 seconds; later audio is "
            "dropped\n");
  auto taken = take_recorded_audio(*buffer, 16000, 1);
  ASSERT_TRUE(taken && taken->mono16k);
  EXPECT_EQ(taken->mono16k->size(), 16000u);

  // The cap counts samples of all channels, not frames. The exact match on capacity relies on the
  // library's reserve allocating just what is asked, though the standard lets it allocate more.
  auto hour = buffer_of(48000, 2);
  EXPECT_EQ(hour->cap, 48000u * 2 * 3600);
  EXPECT_EQ(hour->samples.capacity(), 48000u * 2 * 60) << "one minute reserved up front";
}

TEST(Resampler, WholeChunksOnPushAndThePaddedRestOnFlush) {
  MonoResampler resampler(48000);
  std::vector<float> input(2500);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(i * 0.05f) * 0.5f;
  // Conversion runs in chunks of 1024 inputs: 2500 is two chunks and 452 waiting. The first push
  // gives (2048 - 128) / 3 = 640 outputs; after padding to 3072, the total is 2944 / 3 rounded up,
  // 982.
  std::vector<float> pushed = resampler.push(input);
  EXPECT_EQ(resampler.pending(), 452u);
  // Two chunks: the outputs up to 128 input samples before their end.
  EXPECT_EQ(pushed.size(), 640u);
  std::vector<float> flushed = resampler.flush();
  EXPECT_EQ(resampler.pending(), 0u);
  // The rest padded to a third chunk, the padding converted too.
  EXPECT_EQ(pushed.size() + flushed.size(), 982u);
  EXPECT_TRUE(resampler.flush().empty());

  // At 16 kHz the input comes back sample for sample without chunking, so nothing is left for a
  // flush.
  MonoResampler same(16000);
  EXPECT_EQ(same.push(input), input);
  EXPECT_TRUE(same.flush().empty());
}

// Pieces of any size give what one push does; with nothing pending a flush
// gives nothing.
TEST(Resampler, AnyPiecesGiveTheSameConversion) {
  std::vector<float> input(3072);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(i * 0.05f) * 0.5f;
  // The pieces must add up to at least the whole input, or its end would go unconverted and the
  // sizes would differ.
  auto converted = [](MonoResampler& r, const std::vector<float>& samples,
                      std::vector<size_t> pieces) {
    std::vector<float> out;
    size_t at = 0;
    for (size_t piece : pieces) {
      // Cuts an oversized piece to what is left: 5000 becomes 3072.
      piece = std::min(piece, samples.size() - at);
      std::vector<float> part = r.push(std::span<const float>(samples).subspan(at, piece));
      out.insert(out.end(), part.begin(), part.end());
      at += piece;
    }
    std::vector<float> rest = r.flush();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  MonoResampler whole(48000);
  const std::vector<float> once = converted(whole, input, {input.size()});
  ASSERT_EQ(once.size(), 982u) << "three whole chunks at a third of the rate, less 128 inputs";
  // Each output stands where its input was.
  for (size_t k : {200u, 500u, 981u}) EXPECT_NEAR(once[k], input[3 * k], 0.01f) << k;
  // The splits end before, on and across chunk borders: 700 + 1500 completes two chunks in one
  // push and leaves 152, while 3071 leaves 1023 waiting for the last sample.
  for (const auto& pieces : std::vector<std::vector<size_t>>{
           {1, 1023, 1024, 1024}, {700, 1500, 872}, {3071, 1}, {5000}}) {
    MonoResampler r(48000);
    std::vector<float> out = converted(r, input, pieces);
    ASSERT_EQ(out.size(), once.size()) << pieces.size();
    // Equality is exact, not near: how the input is split must not change the arithmetic at all.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], once[i]) << i;
  }
}

// A constant stays that constant, and a tone above 16 kHz's Nyquist is
// filtered out.
TEST(Resampler, PassesTheBandAndStopsWhatWouldFoldBack) {
  MonoResampler flat(44100);
  std::vector<float> level(44100, 0.25f);
  std::vector<float> out = flat.push(level);
  ASSERT_GT(out.size(), 15000u);
  // The first 200 outputs are not judged, so edge effects at the start of the stream cannot fail
  // the test.
  for (size_t i = 200; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.25f, 1e-4f) << i;

  // Taking every third sample unfiltered would turn 12 kHz into a 4 kHz tone at full strength. The
  // bound of 0.001 is a 500th of the tone's 0.5.
  MonoResampler high(48000);
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(2 * M_PI * 12000 * i / 48000.0);
  std::vector<float> quiet = high.push(tone);
  float peak = 0;
  for (size_t i = 200; i < quiet.size(); ++i) peak = std::max(peak, std::fabs(quiet[i]));
  EXPECT_LT(peak, 0.001f);
}

TEST(Resampler, A48kToneKeepsItsPitchAt16k) {
  // 1 kHz at 48 kHz: at 16 kHz one period is 16 samples.
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1000 * i / 48000.0);
  MonoResampler resampler(48000);
  std::vector<float> out = resampler.push(tone);
  std::vector<float> rest = resampler.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  size_t crossings = 0;
  // Counts sign changes in the middle of about 16000 outputs, away from both ends. 8000 samples
  // are 500 periods, so 1000 crossings; the tolerance covers where the window cuts the wave.
  for (size_t i = 4000; i + 1 < 12000; ++i) crossings += (out[i] < 0) != (out[i + 1] < 0);
  EXPECT_NEAR(static_cast<double>(crossings), 1000.0, 4.0) << "two a period over 8000 samples";
}

// The numbers are PulseAudio's sample format values. Packed 24-bit samples and those in 32-bit
// words share one name.
TEST(Capture, SampleFormatNames) {
  struct Case {
    int format;
    const char* name;
  } cases[] = {{3 /*s16le*/, "I16"}, {5 /*float32le*/, "F32"}, {7 /*s32le*/, "I32"},
               {9 /*s24le*/, "I24"}, {11 /*s24-32le*/, "I24"}, {0 /*u8*/, "U8"},
               {1 /*alaw*/, "aLaw"}, {2 /*ulaw*/, "uLaw"}};
  for (const auto& c : cases) EXPECT_EQ(sample_format_name(c.format), c.name) << c.format;
}

// Bytes into the pipe source, as a microphone would hear them.
void feed(const fs::path& pipe, const std::string& bytes) {
  // Opening a FIFO for writing blocks until something reads it, so the server must be up first. A
  // failed ASSERT leaves only this function; the calling test runs on.
  int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < bytes.size();) {
    // A pipe may take only part of the bytes, so the loop goes on from where the last write
    // stopped.
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string s16le(const std::vector<float>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // Clamping comes first, as a value beyond the 16-bit range would not survive the cast. 0.5
    // becomes 16384, and -1 becomes -32767.
    int16_t v = static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
    // Copies the host's byte order, which is the wanted one only on a little-endian machine.
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

// Takes the buffer's lock because samples may still arrive while a test polls. The count is in
// samples, so a stereo frame counts twice.
size_t captured(const ActiveRecording& r) {
  std::lock_guard lock(r.buffer->lock);
  return r.buffer->samples.size();
}

class Microphone : public ::testing::Test {
 protected:
  // A member of the fixture outlives the test body's locals, so a server started there is gone
  // before its folder is removed.
  testing::TempDir root;
};

TEST_F(Microphone, RecordsTheDefaultSourceAtItsOwnSpecAndMatchesByDescription) {
  testing::PrivatePulse pulse(root / "pulse");
  ASSERT_TRUE(pulse.ready());
  // No name, a source's description and an unknown name must all open the same microphone: an
  // unknown name falls back instead of failing.
  for (std::optional<std::string> device :
       {std::optional<std::string>(), std::optional<std::string>("Test Mic"),
        std::optional<std::string>("No Such Mic")}) {
    auto recording = open_microphone(device);
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_EQ(recording->sample_rate, 16000u);
    EXPECT_EQ(recording->channels, 1u);
    std::vector<float> ramp(3200);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.5f * std::sin(i * 0.1f);
    feed(pulse.pipe(), s16le(ramp));
    // Waits for the whole ramp before closing, since closing ends the capture and would cut off
    // what is still on its way.
    ASSERT_TRUE(eventually([&] { return captured(*recording) >= ramp.size(); }, 60s));
    EXPECT_GT(take_level(*recording->level), 0.4f);
    // The recording is moved from here on; its buffer, rate and channels are read from the closed
    // input.
    ClosedInput closed = close_input(std::move(*recording));
    auto taken = take_recorded_audio(*closed.buffer, closed.sample_rate, closed.channels);
    ASSERT_TRUE(taken && taken->mono16k);
    // The pipe's own silence may come before and after.
    const auto& mono = *taken->mono16k;
    // Silence is exact zeros, so the first other value marks the ramp's start wherever it landed.
    // The tolerance below is two 16-bit steps, for rounding and scaling.
    auto first = std::find_if(mono.begin(), mono.end(), [](float s) { return s != 0.0f; });
    ASSERT_NE(first, mono.end());
    // ramp[0] is 0: the first sound is ramp[1].
    EXPECT_NEAR(*(first + 9), ramp[10], 1.0 / 16384);
  }
}

TEST_F(Microphone, FormatsItCannotTakeAndNoMicrophone) {
  {
    testing::PrivatePulse pulse(root / "i32", "format=s32le rate=16000 channels=1");
    ASSERT_TRUE(pulse.ready());
    auto recording = open_microphone(std::nullopt);
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(), "unsupported sample format I32");
  }
  {
    // The sink's monitor is no microphone.
    testing::PrivatePulse pulse(root / "none", std::nullopt);
    ASSERT_TRUE(pulse.ready());
    auto recording = open_microphone(std::string("Test Mic"));
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(), "no microphone is available");
  }
  // No server listens at this path. An unreachable server gives the same message as one without a
  // microphone.
  testing::ScopedEnv nowhere("PULSE_SERVER", ("unix:" + (root / "gone").string()).c_str());
  auto recording = open_microphone(std::nullopt);
  ASSERT_FALSE(recording);
  EXPECT_EQ(recording.error(), "no microphone is available");
}

TEST_F(Microphone, FloatStereoAt48kIsDeliveredAsFloats) {
  testing::PrivatePulse pulse(root / "pulse", "format=float32le rate=48000 channels=2");
  ASSERT_TRUE(pulse.ready());
  auto recording = open_microphone(std::nullopt);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->sample_rate, 48000u);
  EXPECT_EQ(recording->channels, 2u);
  std::vector<float> frames(9600 * 2);
  for (size_t i = 0; i < frames.size(); i += 2) {
    frames[i] = 0.25f;
    frames[i + 1] = 0.75f;
  }
  std::string bytes(frames.size() * 4, '\0');
  std::memcpy(bytes.data(), frames.data(), bytes.size());
  feed(pulse.pipe(), bytes);
  // 9600 stereo frames are 19200 samples, and the buffer holds both channels until the take mixes
  // them.
  ASSERT_TRUE(eventually([&] { return captured(*recording) >= frames.size(); }, 60s));
  ClosedInput closed = close_input(std::move(*recording));
  auto taken = take_recorded_audio(*closed.buffer, closed.sample_rate, closed.channels);
  ASSERT_TRUE(taken && taken->mono16k);
  const auto& mono = *taken->mono16k;
  // Counts only values near the average of 0.25 and 0.75. The margin below 3200 leaves room for
  // the filter's edges and the samples held back at the end.
  auto loud =
      std::count_if(mono.begin(), mono.end(), [](float s) { return std::fabs(s - 0.5f) < 0.01f; });
  EXPECT_GT(loud, 2800) << "down-mixed to 0.5 and about 3200 samples at 16 kHz";
}

}  // namespace
}  // namespace nolm::transcription
