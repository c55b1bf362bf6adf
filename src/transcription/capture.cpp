/*
 * Records a PulseAudio source into a shared CaptureBuffer and turns the result into 16 kHz mono.
 * open_microphone runs on the caller's thread and waits for the main loop's thread, where on_read
 * turns each fragment into floats and deliver_samples raises the level and appends under the
 * buffer's lock. drain_new_samples copies what is new while capture goes on; take_recorded_audio
 * empties the buffer and runs it through mix_down and MonoResampler. close_input belongs before
 * take_recorded_audio, so that no delivery arrives after the samples are taken.
 */
#include "transcription/capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "platform/pulse_calls.h"

namespace nolm::transcription {

namespace {

// Input samples the resampler converts per step: push holds back a remainder and flush pads it to
// this size.
constexpr size_t kChunk = 1024;
// One sample at or above this makes a recording count as sound. For 16-bit input, 3 / 32767 =
// 0.00009 is still silence and 4 / 32767 = 0.00012 is not.
constexpr float kSilence = 0.0001f;

// The two layouts on_read can decode; open_microphone refuses a source of any other format.
enum class Delivery { I16, F32 };

// Whole minutes are named as such, anything else in seconds: 3,600,000 ms gives "60 minutes",
// 90,000 ms gives "90 seconds".
std::string cap_text(std::chrono::milliseconds cap) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cap).count();
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

}  // namespace

// Owns the loop, context and stream, but borrows `pa`. PulseAudio holds this object's raw address
// as callback data, so it must stay in place until the destructor has detached the callbacks.
struct InputStream {
  const platform::PulseCalls* pa = nullptr;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  Delivery delivery = Delivery::F32;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<LevelWord> level;
  std::vector<float> converted;  // the capture thread's own scratch
  std::chrono::milliseconds cap{0};

  // Null members cover an open that failed partway. The callbacks are detached under the loop's
  // lock, so none can run on a half-destroyed object. The lock is released before the stop, which
  // joins the loop's thread and would deadlock if that thread still waited for the lock. For the
  // same reason the last owner must not let go on the loop's thread.
  ~InputStream() {
    if (!loop) return;
    pa->pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa->pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa->pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa->pa_stream_disconnect(stream);
      pa->pa_stream_unref(stream);
    }
    if (context) {
      pa->pa_context_set_state_callback(context, nullptr, nullptr);
      pa->pa_context_disconnect(context);
      pa->pa_context_unref(context);
    }
    pa->pa_threaded_mainloop_unlock(loop);
    pa->pa_threaded_mainloop_stop(loop);
    pa->pa_threaded_mainloop_free(loop);
  }
};

namespace {

// Copies of what a source reported, since PulseAudio's own structure is valid only during the
// callback.
struct SourceFacts {
  std::string name;
  std::string description;
  pa_sample_spec sample{};
  pa_channel_map map{};
  bool monitor = false;
};

// The answer to one query, on the waiting caller's stack and filled by callbacks under the loop's
// lock. `done` is never reset, so each operation needs a Lookup of its own.
struct Lookup {
  const platform::PulseCalls* pa;
  pa_threaded_mainloop* loop;
  bool done = false;
  std::vector<SourceFacts> sources;
  std::string default_source;
};

// Only wakes the waiter; open_microphone reads the new state itself.
void on_context_state(pa_context*, void* data) {
  auto* input = static_cast<InputStream*>(data);
  input->pa->pa_threaded_mainloop_signal(input->loop, 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  // Called once per source, then once more with a non-zero eol: positive at the end of the list,
  // negative on an error. Both end the wait, so a failed query shows up as missing sources, not as
  // a false wait_done.
  if (eol != 0 || !info) {
    lookup->done = true;
    lookup->pa->pa_threaded_mainloop_signal(lookup->loop, 0);
    return;
  }
  SourceFacts facts;
  if (info->name) facts.name = info->name;
  if (info->description) facts.description = info->description;
  facts.sample = info->sample_spec;
  facts.map = info->channel_map;
  facts.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  lookup->sources.push_back(std::move(facts));
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  // Without a default source the name stays empty, which open_microphone takes as no microphone.
  if (info && info->default_source_name) lookup->default_source = info->default_source_name;
  lookup->done = true;
  lookup->pa->pa_threaded_mainloop_signal(lookup->loop, 0);
}

// With the loop locked: runs the operation until its callback said done.
bool wait_done(pa_operation* op, Lookup& lookup) {
  if (!op) return false;
  // The wait gives up the loop's lock while it sleeps, which lets the callbacks run. Other
  // callbacks signal the same loop, so the condition is tested again after each wake-up. An
  // operation cancelled by a lost connection leaves RUNNING with `done` still false.
  while (!lookup.done && lookup.pa->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    lookup.pa->pa_threaded_mainloop_wait(lookup.loop);
  }
  lookup.pa->pa_operation_unref(op);
  return lookup.done;
}

// Runs on the loop's thread and empties the whole queue, as one call may stand for several
// fragments.
void on_read(pa_stream* stream, size_t, void* data) {
  auto* input = static_cast<InputStream*>(data);
  for (;;) {
    const void* bytes = nullptr;
    size_t size = 0;
    if (input->pa->pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    if (bytes) {
      auto& out = input->converted;
      if (input->delivery == Delivery::I16) {
        size_t n = size / sizeof(int16_t);
        out.resize(n);
        const auto* in = static_cast<const int16_t*>(bytes);
        // Full scale maps to 1.0, so 16384 becomes about 0.50002 and -32768 falls just below -1.
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] / 32767.0);
      } else {
        size_t n = size / sizeof(float);
        out.resize(n);
        std::memcpy(out.data(), bytes, n * sizeof(float));
      }
      deliver_samples(*input->buffer, *input->level, out);
    }
    // Without the drop, the next peek would return the same fragment and the loop would not end.
    input->pa->pa_stream_drop(stream);  // a hole (no bytes) is dropped as well
  }
}

// The signal goes out for every state, because open_microphone waits for READY and for failure
// alike. A failure after opening is logged here, and the samples gathered so far stay in the
// buffer.
void on_stream_state(pa_stream* stream, void* data) {
  auto* input = static_cast<InputStream*>(data);
  const platform::PulseCalls& pa = *input->pa;
  if (pa.pa_stream_get_state(stream) == PA_STREAM_FAILED) {
    log_line(std::string("[transcription capture err] ") +
             pa.pa_strerror(pa.pa_context_errno(input->context)));
  }
  pa.pa_threaded_mainloop_signal(input->loop, 0);
}

std::string pa_error(const platform::PulseCalls& pa, pa_context* context) {
  return pa.pa_strerror(pa.pa_context_errno(context));
}

}  // namespace

// Byte order and packing are left out: 24 bits stored in three bytes or in four both read "I24".
std::string sample_format_name(int pa_format) {
  switch (pa_format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return "I16";
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return "F32";
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return "I32";
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return "I24";
    case PA_SAMPLE_U8:
      return "U8";
    case PA_SAMPLE_ALAW:
      return "aLaw";
    case PA_SAMPLE_ULAW:
      return "uLaw";
    default:
      return "unknown";
  }
}

// Sizes count single samples, not frames: 48 kHz stereo is 96,000 a second, so `reserve` is
// 5,760,000. A channel count of 0 is taken as 1.
std::shared_ptr<CaptureBuffer> make_capture_buffer(uint32_t sample_rate, uint16_t channels,
                                                   std::chrono::milliseconds cap) {
  auto buffer = std::make_shared<CaptureBuffer>();
  const size_t per_second = static_cast<size_t>(sample_rate) * std::max<uint16_t>(channels, 1);
  buffer->reserve = per_second * 60;
  // Multiplying before dividing keeps caps below a second: 250 ms at 96,000 a second is 24,000
  // samples. A cap of 0 ms gives 0, which means no limit.
  buffer->cap = static_cast<size_t>(per_second * cap.count() / 1000);
  buffer->samples.reserve(std::min(buffer->reserve, buffer->cap ? buffer->cap : buffer->reserve));
  return buffer;
}

// The level is raised before the lock is taken, so the meter keeps moving when the samples are
// dropped for the cap or a poisoned buffer.
void deliver_samples(CaptureBuffer& buffer, LevelWord& level, std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    float a = std::fabs(s);
    if (a > peak) peak = a;  // false for NaN, which is so ignored
  }
  uint32_t bits = std::bit_cast<uint32_t>(peak);
  uint32_t seen = level.load();
  // A failed exchange reloads `seen`, so the loop ends once the stored peak is at least this one.
  // If take_level swaps in 0 meanwhile, the retry puts the peak into the new period.
  while (bits > seen && !level.compare_exchange_weak(seen, bits)) {
  }
  std::lock_guard lock(buffer.lock);
  if (buffer.poisoned) return;
  size_t room = samples.size();
  // With a cap of 1000 and 900 held, a delivery of 480 keeps its first 100. The inner min stops
  // the unsigned subtraction from wrapping if the buffer already holds more than the cap.
  if (buffer.cap) room = std::min(room, buffer.cap - std::min(buffer.cap, buffer.samples.size()));
  try {
    buffer.samples.insert(buffer.samples.end(), samples.begin(), samples.begin() + room);
  } catch (...) {
    // Growing the vector can run out of memory, and the exception must not unwind into
    // PulseAudio's C code. The flag makes later deliveries return early and take_recorded_audio
    // report an error.
    buffer.poisoned = true;
    return;
  }
  // Logged once per recording; take_recorded_audio re-arms it. A cap of 345,600,000 samples with
  // 5,760,000 a minute comes back as 3,600,000 ms, "60 minutes".
  if (room < samples.size() && !buffer.cap_logged) {
    buffer.cap_logged = true;
    // The cap is given in samples; its time comes back from one minute's worth.
    auto minutes =
        std::chrono::milliseconds(buffer.cap * 60'000 / std::max<size_t>(buffer.reserve, 1));
    log_line("[transcription capture err] the recording reached " + cap_text(minutes) +
             "; later audio is dropped");
  }
}

Result<ActiveRecording> open_microphone(const std::optional<std::string>& device,
                                        std::chrono::milliseconds cap) {
  auto input = std::make_shared<InputStream>();
  input->cap = cap;
  // No sound library is no sound server, and so no microphone.
  auto loaded = platform::pulse_calls();
  if (!loaded) return std::unexpected(std::string("no microphone is available"));
  const platform::PulseCalls& pa = **loaded;
  input->pa = &pa;
  input->loop = pa.pa_threaded_mainloop_new();
  if (!input->loop) return std::unexpected(std::string("no microphone is available"));
  input->context =
      pa.pa_context_new(pa.pa_threaded_mainloop_get_api(input->loop), "nolm dictation");
  // The loop's thread starts before the lock is first taken. A failure here returns without the
  // lock, and ~InputStream frees what exists.
  if (!input->context || pa.pa_threaded_mainloop_start(input->loop) < 0) {
    return std::unexpected(std::string("no microphone is available"));
  }
  pa_threaded_mainloop* loop = input->loop;
  pa_context* context = input->context;
  pa.pa_threaded_mainloop_lock(loop);
  // Declared after `input`, so on every early return the lock is released before ~InputStream
  // runs, which takes the lock itself and then stops the loop.
  struct Unlock {
    const platform::PulseCalls& pa;
    pa_threaded_mainloop* loop;
    ~Unlock() { pa.pa_threaded_mainloop_unlock(loop); }
  } unlock{pa, loop};

  // Set before connecting, so that no state change passes without a wake-up.
  pa.pa_context_set_state_callback(context, on_context_state, input.get());
  bool ready = pa.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  while (ready) {
    pa_context_state_t state = pa.pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state))
      ready = false;
    else
      pa.pa_threaded_mainloop_wait(loop);
  }
  // No sound server is no microphone.
  if (!ready) return std::unexpected(std::string("no microphone is available"));

  std::optional<SourceFacts> chosen;
  // The first source with exactly this description wins. No match, or a failed query, falls
  // through to the default source. A monitor is accepted here when the settings name it.
  if (device) {
    Lookup lookup{&pa, loop};
    if (wait_done(pa.pa_context_get_source_info_list(context, on_source, &lookup), lookup)) {
      for (auto& source : lookup.sources) {
        if (!source.description.empty() && source.description == *device) {
          chosen = std::move(source);
          break;
        }
      }
    }
  }
  if (!chosen) {
    // Two steps: the server gives only the name of its default source, and a second query fetches
    // that source's format.
    Lookup server{&pa, loop};
    if (wait_done(pa.pa_context_get_server_info(context, on_server, &server), server) &&
        !server.default_source.empty()) {
      Lookup lookup{&pa, loop};
      if (wait_done(pa.pa_context_get_source_info_by_name(context, server.default_source.c_str(),
                                                          on_source, &lookup),
                    lookup)) {
        // An output's monitor is never taken as the microphone.
        for (auto& source : lookup.sources) {
          if (!source.monitor) chosen = std::move(source);
        }
      }
    }
  }
  if (!chosen) return std::unexpected(std::string("no microphone is available"));

  pa_sample_spec sample = chosen->sample;
  if (!pa.pa_sample_spec_valid(&sample)) {
    return std::unexpected(std::string("microphone offers no usable input format: ") +
                           "invalid sample format");
  }
  // Either byte order is accepted, because the stream is asked for the machine's own order and
  // PulseAudio swaps the bytes. Rate and channels stay those of the source.
  switch (sample.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      input->delivery = Delivery::I16;
      sample.format = PA_SAMPLE_S16NE;
      break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      input->delivery = Delivery::F32;
      sample.format = PA_SAMPLE_FLOAT32NE;
      break;
    default:
      return std::unexpected("unsupported sample format " + sample_format_name(sample.format));
  }
  // Both must exist before the stream connects, as on_read uses them without a null check.
  input->buffer = make_capture_buffer(sample.rate, sample.channels, cap);
  input->level = std::make_shared<LevelWord>(0);

  pa_channel_map map = chosen->map;
  input->stream = pa.pa_stream_new(context, "dictation", &sample,
                                   pa.pa_channel_map_valid(&map) ? &map : nullptr);
  if (!input->stream)
    return std::unexpected("could not open the microphone: " + pa_error(pa, context));
  pa.pa_stream_set_state_callback(input->stream, on_stream_state, input.get());
  pa.pa_stream_set_read_callback(input->stream, on_read, input.get());
  // Small fragments, so that live transcription hears the speech as it comes.
  pa_buffer_attr attr;
  // All bits set is PulseAudio's mark for "server's default" in each field, so only the fragment
  // size is chosen here. 20 ms of 48 kHz stereo float is 960 frames of 8 bytes, 7,680 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<uint32_t>(pa.pa_usec_to_bytes(20'000, &sample));
  if (pa.pa_stream_connect_record(input->stream, chosen->name.c_str(), &attr,
                                  PA_STREAM_ADJUST_LATENCY) < 0) {
    return std::unexpected("could not start recording: " + pa_error(pa, context));
  }
  // Waiting for READY lets a refused stream come back as an error of this call.
  for (;;) {
    pa_stream_state_t state = pa.pa_stream_get_state(input->stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state))
      return std::unexpected("could not start recording: " + pa_error(pa, context));
    pa.pa_threaded_mainloop_wait(loop);
  }

  ActiveRecording recording;
  recording.buffer = input->buffer;
  recording.level = input->level;
  recording.sample_rate = sample.rate;
  recording.channels = sample.channels;
  // Moved last, since the lines above still read `input`. The recording now keeps the loop alive
  // while `unlock` releases it.
  recording.stream = std::move(input);
  return recording;
}

// The capture stops here only if `recording` holds the last reference to the stream.
ClosedInput close_input(ActiveRecording recording) {
  ClosedInput closed{recording.buffer, recording.sample_rate, recording.channels};
  recording.stream.reset();  // the stream stops before the buffer is read
  recording.level.reset();
  return closed;
}

float take_level(LevelWord& level) { return std::bit_cast<float>(level.exchange(0)); }

std::vector<float> mix_down(std::span<const float> samples, uint16_t channels) {
  // Also covers 0 channels, which would divide by zero below. With 2 channels, 5 samples make 2
  // frames and the fifth is left out.
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out(samples.size() / channels);
  for (size_t f = 0; f < out.size(); ++f) {
    float sum = 0;
    for (uint16_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    out[f] = sum / channels;
  }
  return out;
}

// Only the swap and the copy of the tail happen under the lock; the slow conversion works on the
// local vector.
Result<FinishedAudio> take_recorded_audio(CaptureBuffer& buffer, uint32_t sample_rate,
                                          uint16_t channels) {
  std::vector<float> samples;
  FinishedAudio out;
  {
    std::lock_guard lock(buffer.lock);
    if (buffer.poisoned) return std::unexpected(std::string("recording buffer was poisoned"));
    samples.swap(buffer.samples);
    buffer.samples.reserve(buffer.reserve);
    // With 48,000 samples held and 40,000 already drained, the tail is the last 8,000.
    size_t from = std::min(buffer.read_position, samples.size());
    out.tail.assign(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end());
    buffer.read_position = 0;
    // From here drain_new_samples returns nothing until clear_finished_mark, so the tail is handed
    // out once.
    buffer.finished = true;
    buffer.cap_logged = false;
  }
  bool silent = true;
  for (float s : samples) {
    if (std::fabs(s) >= kSilence) {
      silent = false;
      break;
    }
  }
  // A silent recording still returns its tail, with mono16k left empty.
  if (silent) return out;
  std::vector<float> mono = mix_down(samples, channels);
  if (sample_rate != 16000 && !mono.empty()) {
    MonoResampler resampler(sample_rate);
    std::vector<float> converted = resampler.push(mono);
    std::vector<float> rest = resampler.flush();
    converted.insert(converted.end(), rest.begin(), rest.end());
    out.mono16k = std::move(converted);
  } else {
    out.mono16k = std::move(mono);
  }
  return out;
}

// Copies and leaves the samples in place, because take_recorded_audio needs the whole recording;
// only the read position moves.
std::vector<float> drain_new_samples(CaptureBuffer& buffer) {
  std::lock_guard lock(buffer.lock);
  if (buffer.poisoned || buffer.finished) return {};
  size_t from = std::min(buffer.read_position, buffer.samples.size());
  std::vector<float> out(buffer.samples.begin() + static_cast<std::ptrdiff_t>(from),
                         buffer.samples.end());
  buffer.read_position = buffer.samples.size();
  return out;
}

// Lets draining start again on the same buffer; a poisoned one stays as it is.
void clear_finished_mark(CaptureBuffer& buffer) {
  std::lock_guard lock(buffer.lock);
  if (!buffer.poisoned) buffer.finished = false;
}

namespace {

// The windowed-sinc filter of the conversion to 16 kHz.
constexpr size_t kSincLength = 256;
constexpr size_t kOversampling = 256;
constexpr double kCutoff = 0.95;  // of the lower of the two Nyquist frequencies
// How far the ratio may move from the one it was made for; this converter's
// ratio never moves.
[[maybe_unused]] constexpr double kMaxRelativeRatio = 2.0;

// Blackman-Harris over `points` points, squared.
double blackman_harris2(size_t i, size_t points) {
  // x runs from 0 to 2 pi across the window. The weights give 0.00006 at both ends and 1 in the
  // middle, so the filter fades out without a step.
  const double x = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(points - 1);
  const double w =
      0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  return w * w;
}

// The limit at 0 is 1; the formula itself would give 0 / 0 there.
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); }

}  // namespace

// One row per oversampled phase (kOversampling + 1 of them, the last the
// first shifted by one input sample), each kSincLength taps in input order.
struct SincTable {
  // 257 rows of 256 taps, end to end; valid phases are 0 to 256.
  std::vector<float> taps;
  const float* row(size_t phase) const { return taps.data() + phase * kSincLength; }
};

std::shared_ptr<const SincTable> MonoResampler::table_for(double cutoff) {
  // The kernel over [-kSincLength/2, kSincLength/2] input samples, sampled
  // kOversampling times per sample.
  const size_t points = kSincLength * kOversampling + 1;
  std::vector<double> kernel(points);
  for (size_t i = 0; i < points; ++i) {
    // i = 0 is -128 input samples, i = 32,768 the centre and i = 65,536 is +128.
    const double x = static_cast<double>(i) / kOversampling - static_cast<double>(kSincLength) / 2;
    kernel[i] = cutoff * sinc(cutoff * x) * blackman_harris2(i, points);
  }
  auto table = std::make_shared<SincTable>();
  table->taps.resize((kOversampling + 1) * kSincLength);
  for (size_t phase = 0; phase <= kOversampling; ++phase) {
    // Tap j weighs the input sample floor(t) - (kSincLength/2 - 1) + j for
    // an output at t whose fraction is phase / kOversampling.
    double sum = 0;
    for (size_t j = 0; j < kSincLength; ++j) {
      // The kernel is read backwards, as convolution needs. At phase 0 the centre falls on tap
      // 127; at phase 256 tap 0 reads index 65,536, the last point.
      const size_t at = (kSincLength - 1 - j) * kOversampling + phase;
      sum += kernel[at];
    }
    for (size_t j = 0; j < kSincLength; ++j) {
      const size_t at = (kSincLength - 1 - j) * kOversampling + phase;
      // Each phase passes a constant signal unchanged.
      table->taps[phase * kSincLength + j] = static_cast<float>(kernel[at] / sum);
    }
  }
  return table;
}

MonoResampler::MonoResampler(uint32_t input_rate) {
  // Without a table, push hands its input back unchanged and flush returns nothing.
  if (input_rate == 16000 || input_rate == 0) return;
  // 48,000 Hz gives a ratio of 1/3 and a cutoff of about 0.317; 8,000 Hz gives 2 and keeps 0.95.
  ratio_ = 16000.0 / input_rate;
  // Downsampling lowers the cutoff with the ratio.
  table_ = table_for(kCutoff * std::min(1.0, ratio_));
  // The samples before the first are silence.
  history_.assign(kSincLength / 2 - 1, 0.0f);
  // history_[i] is input sample first_ + i. The 127 zeros stand at -127 to -1, where the first
  // output's taps begin.
  first_ = -static_cast<std::int64_t>(kSincLength / 2 - 1);
}

MonoResampler::~MonoResampler() = default;

std::vector<float> MonoResampler::process(std::span<const float> chunk) {
  history_.insert(history_.end(), chunk.begin(), chunk.end());
  received_ += chunk.size();
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::ceil(chunk.size() * ratio_)) + 1);
  const std::int64_t half = kSincLength / 2;
  for (;;) {
    // The output's place in input samples, kept exact by counting outputs.
    const double t = static_cast<double>(made_) / ratio_;
    const auto whole = static_cast<std::int64_t>(std::floor(t));
    // An output at t reads up to sample floor(t) + 128, which must have arrived. At 48 kHz the
    // first chunk of 1024 makes 299 outputs, as the next one, at t = 897, would need sample 1025.
    if (whole + half >= static_cast<std::int64_t>(received_)) break;
    const double place = (t - static_cast<double>(whole)) * kOversampling;
    // At 44.1 kHz output 1 lies at t = 2.75625, so place is 193.6: rows 193 and 194 are blended
    // 0.4 to 0.6. The clamp keeps phase + 1 within the table's last row, 256.
    const auto phase = std::min(static_cast<size_t>(place), kOversampling - 1);
    const double between = place - static_cast<double>(phase);
    const float* in = history_.data() + (whole - (half - 1) - first_);
    const float* a = table_->row(phase);
    const float* b = table_->row(phase + 1);
    float low = 0, high = 0;
    for (size_t j = 0; j < kSincLength; ++j) {
      low += a[j] * in[j];
      high += b[j] * in[j];
    }
    out.push_back(static_cast<float>((1.0 - between) * low + between * high));
    ++made_;
  }
  // What no later output reaches is let go.
  const double next = static_cast<double>(made_) / ratio_;
  // The earliest sample the next output reads. After that first 48 kHz chunk it is 897 - 127 =
  // 770, which leaves 254 samples in the history.
  const std::int64_t keep_from = static_cast<std::int64_t>(std::floor(next)) - (half - 1);
  if (keep_from > first_) {
    const auto drop = static_cast<size_t>(keep_from - first_);
    history_.erase(history_.begin(),
                   history_.begin() + static_cast<std::ptrdiff_t>(std::min(drop, history_.size())));
    first_ = keep_from;
  }
  return out;
}

std::vector<float> MonoResampler::push(std::span<const float> samples) {
  if (!table_) return std::vector<float>(samples.begin(), samples.end());
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::vector<float> out;
  // Only whole chunks are converted: of 2,500 pending samples 2,048 go through and 452 wait.
  size_t whole = pending_.size() / kChunk * kChunk;
  for (size_t at = 0; at < whole; at += kChunk) {
    std::vector<float> part = process(std::span<const float>(pending_).subspan(at, kChunk));
    out.insert(out.end(), part.begin(), part.end());
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

std::vector<float> MonoResampler::flush() {
  if (!table_ || pending_.empty()) return {};
  // The padding counts as received input, so samples pushed after a flush follow that stretch of
  // silence.
  std::vector<float> chunk = std::move(pending_);
  pending_.clear();
  chunk.resize(kChunk, 0.0f);
  return process(chunk);
}

}  // namespace nolm::transcription
