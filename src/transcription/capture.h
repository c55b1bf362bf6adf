#pragma once
// One open microphone: PulseAudio records the chosen source at its own
// sample format, every sample is kept as a float with a peak level for the
// meter, live transcription drains what is new, and the end of a dictation
// turns it into 16 kHz mono with a windowed-sinc converter of our own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace nolm::transcription {

inline constexpr std::chrono::minutes kCaptureCap{60};

// Every sample of one capture. The lock is marked poisoned when a holder
// fails while holding it; it is never cleared.
struct CaptureBuffer {
  std::mutex lock;
  bool poisoned = false;       // guarded by lock
  std::vector<float> samples;  // interleaved, as delivered; guarded by lock
  size_t read_position = 0;    // taken by live transcription; guarded by lock
  bool finished = false;       // the recording was taken; guarded by lock
  size_t cap = 0;              // most samples kept (0: none dropped)
  bool cap_logged = false;     // guarded by lock
  size_t reserve = 0;          // one minute of samples
};

// The peak since the last read, as a float's bits (never negative, so the
// bits order as the floats do).
using LevelWord = std::atomic<uint32_t>;

struct InputStream;  // the running PulseAudio stream

struct ActiveRecording {
  std::shared_ptr<InputStream> stream;
  std::shared_ptr<CaptureBuffer> buffer;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::shared_ptr<LevelWord> level;
};

struct ClosedInput {
  std::shared_ptr<CaptureBuffer> buffer;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

struct FinishedAudio {
  std::optional<std::vector<float>> mono16k;  // none when silent
  std::vector<float> tail;                    // not yet drained, as captured
};

// The settings' device matched by description, else the default source.
// `cap` bounds the samples kept (tests set it small).
Result<ActiveRecording> open_microphone(const std::optional<std::string>& device,
                                        std::chrono::milliseconds cap = kCaptureCap);
ClosedInput close_input(ActiveRecording recording);
// "recording buffer was poisoned".
Result<FinishedAudio> take_recorded_audio(CaptureBuffer& buffer, uint32_t sample_rate,
                                          uint16_t channels);
std::vector<float> drain_new_samples(CaptureBuffer& buffer);
void clear_finished_mark(CaptureBuffer& buffer);
// Swaps the level with 0 and answers the old peak.
float take_level(LevelWord& level);

// What one delivery does (the data callback): raise the level, then append
// under the lock, dropping what passes the cap.
void deliver_samples(CaptureBuffer& buffer, LevelWord& level, std::span<const float> samples);
std::shared_ptr<CaptureBuffer> make_capture_buffer(uint32_t sample_rate, uint16_t channels,
                                                   std::chrono::milliseconds cap);

// PulseAudio's sample formats as the error names them; none for the two
// this takes (s16 as "I16", float32 as "F32").
std::string sample_format_name(int pa_format);

struct SincTable;

// Mono samples at a rate to 16 kHz, in chunks of 1024 input samples, through
// a windowed sinc of 256 taps (Blackman-Harris squared, oversampled 256
// times with linear steps between, cut off at 0.95 of the lower Nyquist).
// An output is made once the input it reaches has come: the last 128 input
// samples wait for the next chunk or the padded flush.
class MonoResampler {
 public:
  explicit MonoResampler(uint32_t input_rate);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  std::vector<float> push(std::span<const float> samples);
  // What is pending padded with zeros to one chunk, converted whole;
  // nothing when nothing is pending.
  std::vector<float> flush();
  size_t pending() const { return pending_.size(); }

 private:
  static std::shared_ptr<const SincTable> table_for(double cutoff);
  std::vector<float> process(std::span<const float> chunk);

  std::vector<float> pending_;
  double ratio_ = 1.0;
  std::shared_ptr<const SincTable> table_;  // none at 16 kHz
  std::vector<float> history_;              // the input still reached, from first_
  std::int64_t first_ = 0;
  std::uint64_t received_ = 0;  // input samples converted so far
  std::uint64_t made_ = 0;      // output samples so far
};

// Frames averaged to one channel; a trailing partial frame is dropped.
std::vector<float> mix_down(std::span<const float> samples, uint16_t channels);

}  // namespace nolm::transcription
