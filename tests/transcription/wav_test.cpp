// The WAV form of dictation audio: the writer's exact bytes and rounding,
// and every refusal and leniency of the reader.

#include "transcription/wav.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace nolm::transcription {
namespace {

std::string u32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
std::string u16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string chunk(std::string_view id, std::string_view body, std::optional<uint32_t> size = {}) {
  return std::string(id) + u32(size.value_or(static_cast<uint32_t>(body.size()))) +
         std::string(body);
}
std::string fmt(uint16_t code = 1, uint16_t channels = 1, uint32_t rate = 16000,
                uint16_t bits = 16) {
  return chunk("fmt ", u16(code) + u16(channels) + u32(rate) + u32(rate * 2) + u16(2) + u16(bits));
}
std::string riff(std::string_view chunks) { return "RIFF" + u32(0) + "WAVE" + std::string(chunks); }
std::string pcm(std::initializer_list<int16_t> values) {
  std::string out;
  for (int16_t v : values) out += u16(static_cast<uint16_t>(v));
  return out;
}

TEST(Wav, EncodesTheHeaderAndCutsEachSampleTowardZero) {
  std::string empty = encode_wav({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(empty.substr(4, 4), u32(36));
  EXPECT_EQ(empty.substr(8, 28), "WAVE" + fmt().substr(0, 24));
  EXPECT_EQ(empty.substr(36, 8), "data" + u32(0));
  EXPECT_EQ(decode_wav(empty).value(), std::vector<float>{});

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in = {1.5f, 1.0f, 0.99999f, -1.0f, -2.0f, nan, 0.0f, -0.5f};
  std::string bytes = encode_wav(in);
  ASSERT_EQ(bytes.size(), 44u + 2 * in.size());
  EXPECT_EQ(bytes.substr(4, 4), u32(36 + 16));
  EXPECT_EQ(bytes.substr(40, 4), u32(16));
  EXPECT_EQ(bytes.substr(44), pcm({32767, 32767, 32766, -32767, -32767, 0, 0, -16383}));

  auto back = decode_wav(bytes).value();
  ASSERT_EQ(back.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    float clamped = std::isnan(in[i]) ? 0.0f : std::fmax(-1.0f, std::fmin(1.0f, in[i]));
    EXPECT_LT(std::fabs(back[i] - clamped), 1.0f / 32767) << i;
  }
}

// A recording's file cuts each sample toward zero, on both sides of it.
TEST(Wav, AFileCutsSamplesTowardZeroOnBothSides) {
  const float step = 1.0f / 32767;
  struct Case {
    float sample;
    int16_t written;
  };
  for (const Case& c :
       {Case{0.6f * step, 0}, Case{-0.6f * step, 0}, Case{1.4f * step, 1}, Case{-1.4f * step, -1},
        Case{100.7f * step, 100}, Case{-100.7f * step, -100}, Case{32766.6f * step, 32766},
        Case{-32766.6f * step, -32766}}) {
    EXPECT_EQ(wav_pcm16(c.sample), c.written) << c.sample * 32767;
  }
}

// The engine's feed goes to the nearest step: cutting toward zero moved
// every sample up to a step toward silence, which the recogniser hears.
TEST(Wav, TheEngineFeedGoesToTheNearestStepOnBothSides) {
  const float step = 1.0f / 32767;
  struct Case {
    float sample;
    int16_t written;
  };
  for (const Case& c : {Case{0.6f * step, 1}, Case{-0.6f * step, -1}, Case{0.4f * step, 0},
                        Case{-0.4f * step, 0}, Case{100.7f * step, 101}, Case{-100.7f * step, -101},
                        Case{32766.6f * step, 32767}, Case{-32766.6f * step, -32767}}) {
    EXPECT_EQ(to_pcm16(c.sample), c.written) << c.sample * 32767;
  }
  // Over a quiet stretch above zero the errors cancel instead of adding up
  // to half a step.
  double error = 0;
  for (int i = 0; i < 10000; ++i) {
    float sample = 0.001f + 0.0005f * std::sin(i * 0.01f);
    error += to_pcm16(sample) - sample * 32767.0;
  }
  EXPECT_LT(std::fabs(error / 10000), 0.05);
}

TEST(Wav, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), "not a WAV file"},
      {"not RIFF", "RIFX" + u32(0) + "WAVE" + fmt(), "not a WAV file"},
      {"not WAVE", "RIFF" + u32(0) + "AVI " + fmt(), "not a WAV file"},
      {"only the header", riff(""), "the WAV file carries no audio"},
      {"format only", riff(fmt()), "the WAV file carries no audio"},
      {"data first", riff(chunk("data", pcm({1})) + fmt()),
       "the WAV file names no format before its audio"},
      {"format of 14", riff(chunk("fmt ", fmt().substr(8, 16), 14) + chunk("data", pcm({1}))),
       "the WAV format chunk is cut short"},
      {"format cut by the end", riff(fmt().substr(0, 20)), "the WAV format chunk is cut short"},
      {"44.1 kHz", riff(fmt(1, 1, 44100) + chunk("data", "")), "not 16kHz mono 16-bit PCM"},
      {"stereo", riff(fmt(1, 2) + chunk("data", "")), "not 16kHz mono 16-bit PCM"},
      {"8-bit", riff(fmt(1, 1, 16000, 8) + chunk("data", "")), "not 16kHz mono 16-bit PCM"},
      {"float", riff(fmt(3) + chunk("data", "")), "not 16kHz mono 16-bit PCM"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_wav(c.bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error(), c.message) << c.what;
  }
}

TEST(Wav, ReadsWhatOtherWritersLeave) {
  // The extensible format, an odd chunk with its pad byte, then the audio.
  std::string odd = chunk("LIST", "abc") + std::string(1, '\0');
  auto decoded = decode_wav(riff(fmt(65534) + odd + chunk("data", pcm({32767, -32768}))));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (std::vector<float>{1.0f, -32768.0f / 32767}));

  // A data chunk that claims more than there is, ending on an odd byte; a
  // later chunk is never read.
  decoded = decode_wav(riff(fmt() + chunk("data", pcm({100, 200}) + "x", 1000)));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->size(), 2u);
  decoded = decode_wav(riff(fmt() + chunk("data", pcm({7})) + "garbage"));
  EXPECT_EQ(decoded->size(), 1u);
}

}  // namespace
}  // namespace nolm::transcription
