/*
 * Writes and reads 16 kHz mono 16-bit WAV, and converts single samples to 16-bit steps. The
 * encoder lays down a fixed 44-byte header followed by the samples. The decoder walks the chunks
 * instead, so it also accepts files with other chunks before the audio. Numbers are put together
 * byte by byte, lowest first, whatever the byte order of the machine.
 */
#include "transcription/wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace nolm::transcription {

namespace {

void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xff);
  at[1] = static_cast<char>(v >> 8);
}
uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Without the cast a signed char of 0x80 or more would spread its sign over the higher bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t get_u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

}  // namespace

int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  // For 0.5 the product is 16383.5: this function gives 16384, wav_pcm16 gives 16383.
  float clamped = std::fmax(-1.0f, std::fmin(1.0f, sample));
  // To the nearest step: cutting toward zero would pull every sample toward
  // silence, a bias of half a step that distorts quiet speech.
  return static_cast<int16_t>(std::lround(clamped * 32767.0f));
}

int16_t wav_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  // Cut toward zero: the clamped product lies within -32767..32767.
  return static_cast<int16_t>(std::fmax(-1.0f, std::fmin(1.0f, sample)) * 32767.0f);
}

std::string encode_wav(std::span<const float> samples) {
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out(44 + static_cast<size_t>(data), '\0');
  char* p = out.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36, plus the samples.
  put_u32(p + 4, 36 + data);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);
  put_u16(p + 22, 1);
  put_u32(p + 24, kSampleRate);
  put_u32(p + 28, kSampleRate * 2);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, data);
  char* at = p + 44;
  for (float s : samples) {
    put_u16(at, static_cast<uint16_t>(wav_pcm16(s)));
    at += 2;
  }
  return out;
}

Result<std::vector<float>> decode_wav(std::string_view b) {
  const size_t length = b.size();
  if (length < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return std::unexpected("not a WAV file");
  }
  bool have_format = false;
  size_t p = 12;
  while (true) {
    if (p + 8 > length) return std::unexpected("the WAV file carries no audio");
    std::string_view id = b.substr(p, 4);
    const uint64_t size = get_u32(b, p + 4);
    if (id == "fmt ") {
      // 24 bytes are the chunk's 8-byte head and the 16 bytes of fields read below.
      if (size < 16 || p + 24 > length) return std::unexpected("the WAV format chunk is cut short");
      uint16_t code = get_u16(b, p + 8);
      if ((code != 1 && code != 65534) || get_u16(b, p + 10) != 1 || get_u32(b, p + 12) != 16000 ||
          get_u16(b, p + 22) != 16) {
        return std::unexpected("not 16kHz mono 16-bit PCM");
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return std::unexpected("the WAV file names no format before its audio");
      const size_t begin = p + 8;
      // A stated size beyond the end of the file is cut to what is there, and an odd last byte is
      // dropped by the halving.
      const size_t end = static_cast<size_t>(std::min<uint64_t>(begin + size, length));
      const size_t count = (end - begin) / 2;
      std::vector<float> samples(count);
      for (size_t i = 0; i < count; ++i) {
        // The lowest value, -32768, comes out slightly below -1; both converters above clamp it
        // again.
        samples[i] = static_cast<float>(static_cast<int16_t>(get_u16(b, begin + 2 * i))) / 32767.0f;
      }
      return samples;
    }
    // Chunks start at even offsets: a size of 5 moves on by 8 + 5 + 1 = 14. Each pass advances by
    // at least 8, so the walk ends.
    p += 8 + size + (size & 1);
  }
}

}  // namespace nolm::transcription
