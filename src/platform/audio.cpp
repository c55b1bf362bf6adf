/*
 * Answers single questions to PulseAudio synchronously: each public function opens its own
 * connection, waits until it is ready, runs one or two requests to their end and disconnects on
 * return. Replies come through callbacks that run only while the calling thread steps the main
 * loop, so they write into the caller's locals without a lock. No connection or state outlives a
 * call, and failures come back as none or false.
 */
#include "platform/audio.h"

#include <chrono>

#include "base/result.h"
#include "platform/pulse_calls.h"

namespace nolm::platform {

namespace {

// A server that answers nothing must not hold a blocking-pool thread.
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// One connection driven synchronously on the calling thread.
class Pulse {
 public:
  // Without the library all three pointers stay null. connect() then fails before calls_ is
  // dereferenced, so it must succeed before calls() or finish() is used.
  Pulse() {
    auto calls = pulse_calls();
    if (!calls) return;  // no library is no sound server
    calls_ = *calls;
    loop_ = calls_->pa_mainloop_new();
    context_ = calls_->pa_context_new(calls_->pa_mainloop_get_api(loop_), "nolm");
  }
  ~Pulse() {
    if (context_) {
      // The context was built on the loop's API, so it goes first and the loop last.
      calls_->pa_context_disconnect(context_);
      calls_->pa_context_unref(context_);
    }
    if (loop_) calls_->pa_mainloop_free(loop_);
  }
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  Result<> connect() {
    if (!context_) return std::unexpected("could not reach the sound server");
    if (calls_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(error_text());
    }
    // One deadline covers the whole handshake, so a slow trickle of events cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (true) {
      pa_context_state_t state = calls_->pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      // Failed and terminated are the states that are not good; the connecting ones go round
      // again.
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(error_text());
      if (!step(deadline)) return std::unexpected("the sound server did not answer");
    }
  }

  // Runs `op` to its end; false when the server failed or went quiet.
  bool finish(pa_operation* op) {
    // libpulse returns no operation when it could not issue the request.
    if (!op) return false;
    auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    bool done = true;
    // Leaving this loop normally says only that the operation stopped running, not that it
    // succeeded, so callers also look at what their callback stored.
    while (calls_->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!step(deadline)) {
        // A cancelled operation no longer calls back, which matters because its data pointer leads
        // to locals of a caller about to return.
        calls_->pa_operation_cancel(op);
        done = false;
        break;
      }
    }
    calls_->pa_operation_unref(op);
    return done;
  }

  std::string error_text() const {
    return calls_->pa_strerror(context_ ? calls_->pa_context_errno(context_) : PA_ERR_INTERNAL);
  }
  pa_context* context() const { return context_; }
  const PulseCalls& calls() const { return *calls_; }

 private:
  // One turn of the loop, waiting at most 100,000 microseconds (0.1 s) for activity. The deadline
  // is checked between turns, so a 5 s limit can run over by about that much.
  bool step(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (calls_->pa_mainloop_prepare(loop_, 100'000) < 0) return false;
    if (calls_->pa_mainloop_poll(loop_) < 0) return false;
    return calls_->pa_mainloop_dispatch(loop_) >= 0;
  }

  const PulseCalls* calls_ = nullptr;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct ServerDefaults {
  std::optional<std::string> source;
  std::optional<std::string> sink;
};

std::optional<ServerDefaults> server_defaults(Pulse& pulse) {
  ServerDefaults out;
  // Tells a server that replied without naming any default from one that never replied.
  bool answered = false;
  struct Slot {
    ServerDefaults* out;
    bool* answered;
  } slot{&out, &answered};
  // A C callback cannot capture, so both targets travel through the data pointer. The names belong
  // to libpulse during the call and are copied here.
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* s = static_cast<Slot*>(data);
    if (!info) return;
    *s->answered = true;
    if (info->default_source_name) s->out->source = info->default_source_name;
    if (info->default_sink_name) s->out->sink = info->default_sink_name;
  };
  if (!pulse.finish(pulse.calls().pa_context_get_server_info(pulse.context(), on_info, &slot)) ||
      !answered) {
    return std::nullopt;
  }
  return out;
}

struct SinkState {
  bool found = false;
  bool muted = false;
};

SinkState sink_state(Pulse& pulse, const std::string& id) {
  SinkState state;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    // A lookup by name calls once with the sink and once more with eol set to mark the end; an
    // unknown name brings only an error eol, leaving `found` false.
    if (eol != 0 || !info) return;
    auto* s = static_cast<SinkState*>(data);
    s->found = true;
    s->muted = info->mute != 0;
  };
  if (!pulse.finish(pulse.calls().pa_context_get_sink_info_by_name(pulse.context(), id.c_str(),
                                                                   on_sink, &state))) {
    return SinkState{};
  }
  return state;
}

}  // namespace

std::optional<std::string> default_input_name() {
  Pulse pulse;
  if (!pulse.connect()) return std::nullopt;
  auto defaults = server_defaults(pulse);
  if (!defaults || !defaults->source) return std::nullopt;
  std::optional<std::string> name;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol != 0 || !info || !info->description) return;
    *static_cast<std::optional<std::string>*>(data) = info->description;
  };
  if (!pulse.finish(pulse.calls().pa_context_get_source_info_by_name(
          pulse.context(), defaults->source->c_str(), on_source, &name))) {
    return std::nullopt;
  }
  return name;
}

std::optional<OutputMute> default_output_mute() {
  Pulse pulse;
  if (!pulse.connect()) return std::nullopt;
  auto defaults = server_defaults(pulse);
  if (!defaults || !defaults->sink) return std::nullopt;
  SinkState state = sink_state(pulse, *defaults->sink);
  // The default can name a sink that has gone by the time of this second request.
  if (!state.found) return std::nullopt;
  return OutputMute{*defaults->sink, state.muted};
}

// False also covers an unreachable server, so it does not prove that the sink is gone.
bool output_exists(const std::string& id) {
  Pulse pulse;
  if (!pulse.connect()) return false;
  return sink_state(pulse, id).found;
}

bool set_output_mute(const std::string& id, bool mute) {
  Pulse pulse;
  if (!pulse.connect()) return false;
  bool succeeded = false;
  auto on_done = [](pa_context*, int success, void* data) {
    *static_cast<bool*>(data) = success != 0;
  };
  if (!pulse.finish(pulse.calls().pa_context_set_sink_mute_by_name(
          pulse.context(), id.c_str(), mute ? 1 : 0, on_done, &succeeded))) {
    return false;
  }
  // True only when the server confirmed the change.
  return succeeded;
}

}  // namespace nolm::platform
