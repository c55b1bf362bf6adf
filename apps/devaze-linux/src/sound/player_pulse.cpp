// The cues through libpulse: one threaded main loop and context for the
// program's life, one playback stream per cue, written from the image in
// memory; a new cue disconnects the stream still playing.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sound/sounds.h"

namespace nolm::devaze {

struct SoundPlayer::Parts {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // The stream playing now and how much of its image is written; both are
  // the main loop's, touched under its lock.
  pa_stream* stream = nullptr;
  std::string_view image;
  size_t written = 0;

  static void on_write(pa_stream* s, size_t want, void* self) {
    auto* p = static_cast<Parts*>(self);
    if (s != p->stream) return;
    size_t left = p->image.size() - p->written;
    size_t n = std::min(want, left);
    if (n > 0) {
      pa_stream_write(s, p->image.data() + p->written, n, nullptr, 0, PA_SEEK_RELATIVE);
      p->written += n;
    }
    if (p->written >= p->image.size()) {
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_operation* o = pa_stream_drain(s, nullptr, nullptr);
      if (o) pa_operation_unref(o);
    }
  }

  void stop_current() {
    if (!stream) return;
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
};

SoundPlayer::SoundPlayer() : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.loop = pa_threaded_mainloop_new();
  if (!p.loop) return;
  p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "nolm-devaze");
  if (!p.context || pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(p.loop) < 0) {
    // No sound server: the cues are silence.
    if (p.context) pa_context_unref(p.context);
    p.context = nullptr;
  }
}

SoundPlayer::~SoundPlayer() {
  Parts& p = *parts_;
  if (p.loop && p.context) {
    pa_threaded_mainloop_lock(p.loop);
    p.stop_current();
    pa_context_disconnect(p.context);
    pa_threaded_mainloop_unlock(p.loop);
    pa_threaded_mainloop_stop(p.loop);
    pa_context_unref(p.context);
  }
  if (p.loop) pa_threaded_mainloop_free(p.loop);
}

void SoundPlayer::play(Sound sound) {
  Parts& p = *parts_;
  if (!p.loop || !p.context) return;
  std::string_view image = sound_image(sound);
  const SoundShape shape = sound_shape(sound);
  pa_threaded_mainloop_lock(p.loop);
  if (pa_context_get_state(p.context) == PA_CONTEXT_READY) {
    p.stop_current();
    pa_sample_spec format{PA_SAMPLE_S16LE, 44100, uint8_t(shape.channels)};
    p.stream = pa_stream_new(p.context, "devaze cue", &format, nullptr);
    if (p.stream) {
      p.image = image.substr(44);  // the PCM after the header
      p.written = 0;
      pa_stream_set_write_callback(p.stream, &Parts::on_write, &p);
      if (pa_stream_connect_playback(p.stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr,
                                     nullptr) < 0)
        p.stop_current();
    }
  }
  pa_threaded_mainloop_unlock(p.loop);
}

}  // namespace nolm::devaze
