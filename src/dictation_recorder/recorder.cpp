/*
 * Runs one dictation at a time for two callers, the window (slot 0) and the overlay (slot 1), from
 * opening the microphone to an outcome. A start fills the shared state under the recording lock,
 * and `devaze_dictating` tells whose dictation it is. A stop takes that state out, converts and
 * saves the audio and passes it to finish_dictation; a cut does this with the audio so far while
 * capture goes on. A suspend takes the recording away and leaves its outcome in the owner's slot
 * for the next stop. Locks nest in the order command, recording, live, server.
 */
#include "dictation_recorder/recorder.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dictation_recorder/finish.h"
#include "dispatch/answer.h"
#include "events/event_sink.h"
#include "runtime/background.h"
#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "server_registry/registry.h"
#include "settings/settings.h"
#include "transcription/devices.h"
#include "transcription/recordings.h"
#include "transcription/status.h"

namespace nolm::transcription {

namespace o = recording::outcome;
using nlohmann::json;
using recording::TranscribeOutcome;

// The receiving end of an interrupted dictation's outcome. interrupt puts it in a slot, and
// pending_outcome takes it out and waits on it.
struct PendingOutcome {
  runtime::OneshotReceiver<TranscribeOutcome> outcome;
};

namespace {

constexpr const char* kMoved = "Dictation moved to Nolm's window.";
constexpr const char* kWhy = "Nolm saves the dictation being recorded";

asio::awaitable<void> restore_mute() {
  co_await runtime::spawn_blocking([] { restore_output_mute(); });
}

// A `send_event` set on the state replaces the global sink; the event goes to one of them, not
// both.
void emit_event(TranscriptionState& state, std::string_view name) {
  if (state.send_event) {
    state.send_event(name, json());
  } else {
    events::EventSink::global().emit(name, json());
  }
}

// Whether the server is ready for a dictation; an error text when it could
// not be asked.
asio::awaitable<Result<bool>> ask_server(std::string server) {
  auto answer = co_await servers::call_server(server, "transcription_status", json::object());
  if (answer) {
    const json& a = *answer;
    // Ready needs a literal true and no stated obstacle: {"ready": true, "unsupported": "x"}
    // counts as not ready, and so does an answer that is not an object.
    bool ready = a.is_object() && a.contains("ready") && a["ready"] == true &&
                 (!a.contains("unsupported") || a["unsupported"].is_null());
    co_return ready;
  }
  // The error may be a string, null or another shape. Null leaves `text` empty, which becomes "it
  // did not answer" below.
  const json& error = answer.error();
  std::string text;
  if (error.is_string()) {
    text = error.get<std::string>();
  } else if (!error.is_null()) {
    text = servers::reply_error_text(error);
  }
  // A server from before this question.
  if (dispatch::is_unknown_command(text)) co_return true;
  if (text.empty()) text = "it did not answer";
  co_return std::unexpected("Transcription runs on " + server_label(server) + ": " + text);
}

// `generation` was read when the recording was stored, so the mute is requested for that recording
// even if another has started during the delay. `clock` is a plain pointer and must outlive the
// sleep.
asio::awaitable<void> delayed_mute(runtime::Clock* clock, std::chrono::milliseconds delay,
                                   uint64_t generation) {
  co_await clock->sleep_for(delay);
  co_await runtime::spawn_blocking([generation] { mute_output(generation); });  // trivial-capture
}

// Answers null when recording began, false when no installed model is selected or the server is
// not ready, and an error otherwise. Both callers hold the command lock, so two starts never
// overlap. An earlier recording is replaced only at the end, so a start that fails leaves it
// running.
asio::awaitable<Result<json>> start_core(TranscriptionState& state, int slot) {
  // Read before the first wait, so a suspend at any later point of the start shows as a changed
  // number.
  const uint64_t epoch = state.sleep_epoch.load();
  // Cleared for both callers; devaze_start_transcription sets it again once it knows the result.
  state.devaze_dictating.store(false);
  {
    auto pending = co_await state.pending[slot].lock.lock();
    state.pending[slot].task.reset();  // its task goes on, unclaimed
  }
  std::optional<std::string> server = co_await transcription_server();
  std::optional<SpeechModel> model;
  if (server) {
    auto ready_or = co_await ask_server(*server);
    auto ready = CO_TRY(std::move(ready_or));
    if (!ready) co_return json(false);
  } else {
    model = co_await selected_installed_model();
    if (!model) co_return json(false);
  }
  settings::AppSettings settings = co_await settings::load_settings();
  struct Opened {
    Result<ActiveRecording> recording;
    std::optional<platform::SleepDelay> hold;
  };
  // These point into this coroutine's frame and into `state`, both of which outlast the awaited
  // call.
  const std::optional<std::string>* device = &settings.transcription.device;
  const std::chrono::milliseconds cap = state.options.capture_cap;
  const std::function<void()>* after_open = &state.options.after_open;
  auto opened = co_await runtime::spawn_blocking([device, cap, after_open] {  // trivial-capture
    // The sleep delay is asked for only once the microphone is open, and failing to get one does
    // not stop the recording.
    Opened out{open_microphone(*device, cap), std::nullopt};
    if (out.recording) {
      // The machine waits for the recording to be saved before it sleeps.
      if (auto hold = platform::take_sleep_delay(kWhy)) out.hold.emplace(std::move(*hold));
      if (*after_open) (*after_open)();
    }
    return out;
  });
  // The first test is for the blocking call itself, the second for the microphone; the inner
  // result exists only when the first passes.
  if (!opened) co_return std::unexpected("could not open the microphone: " + opened.error());
  if (!opened->recording) co_return std::unexpected(opened->recording.error());
  ActiveRecording recording = std::move(*opened->recording);
  std::optional<LiveSlot> live;
  // Live transcription runs only with a local model. It must be set up before `recording` is moved
  // into the state, as it reads the buffer and format from it.
  if (model) {
    live.emplace(
        LiveSlot{start_live_transcription(
                     state.engine, *model,
                     LiveSource{recording.buffer, recording.sample_rate, recording.channels},
                     state.options.live_poll),
                 model->id});
  }
  std::optional<uint64_t> mute;
  {
    auto held = co_await state.recording_lock.lock();
    // A suspend during the start found no recording to take, so it must be refused here: with 4
    // read at the top and 5 now, the microphone just opened is closed again. The test shares the
    // lock with the store below, so a later suspend finds the recording.
    if (state.sleep_epoch.load() != epoch) {
      held.unlock();
      co_return std::unexpected("The computer went to sleep.");
    }
    state.recording = std::move(recording);  // an older one closes, its samples lost
    state.sleep_hold = std::move(opened->hold);
    {
      auto live_held = co_await state.live_lock.lock();
      // Stored even when empty, so a server dictation does not inherit the live slot of an earlier
      // one.
      state.live = std::move(live);
    }
    {
      auto server_held = co_await state.server_lock.lock();
      // Remembered for the stop, which uses the server the dictation began with even if the
      // setting changes meanwhile.
      state.server = server;
    }
    if (settings.transcription.muteWhileRecording) mute = mute_generation();
  }
  if (mute) {
    runtime::Clock* clock = state.options.clock ? state.options.clock : &runtime::Clock::system();
    // Runs in the background so the start answers without waiting out the mute delay.
    runtime::spawn_background(delayed_mute(clock, state.options.mute_delay, *mute));
  }
  // Null means started; devaze_start_transcription tests for exactly this.
  co_return json();
}

// The recording's audio, saved and finished (stop from step 7, cut from 3).
asio::awaitable<RecorderOutcome> finish_taken(std::vector<float> mono16k,
                                              std::optional<LiveReply> reply,
                                              std::optional<std::string> model_id,
                                              std::optional<std::string> server, std::string via) {
  // Saving comes before any wait for the transcription, so the audio is on disk if that fails. A
  // failed save is only logged: a local transcription still has the samples, while a server one
  // needs the file and will fail.
  std::optional<std::string> path;
  if (auto saved = co_await save_recording(mono16k)) {
    path = saved->string();
  } else {
    log_line("[recording save err] " + saved.error());
  }
  std::optional<EarlierResult> earlier;
  if (reply) {
    // A live transcription that gives no result leaves `earlier` empty, and finish_dictation works
    // without it.
    if (auto result = co_await finish_live_transcription(std::move(reply))) {
      earlier = EarlierResult{std::move(*result), model_id.value_or("")};
    }
  }
  co_return co_await finish_dictation(std::move(server), std::move(mono16k), std::move(path),
                                      std::move(earlier), std::move(via));
}

// The recording and its sleep hold, taken under the recording lock.
asio::awaitable<std::pair<std::optional<ActiveRecording>, std::optional<platform::SleepDelay>>>
take_recording(TranscriptionState& state) {
  // Emptying both fields in one locked step means that of a stop, a cancel and a suspend arriving
  // together just one gets the recording; the others see none.
  auto held = co_await state.recording_lock.lock();
  co_return std::pair{std::exchange(state.recording, std::nullopt),
                      std::exchange(state.sleep_hold, std::nullopt)};
}

// The live slot, taken under its lock (after the recording lock, not inside it).
asio::awaitable<std::optional<LiveSlot>> take_live(TranscriptionState& state) {
  auto held = co_await state.live_lock.lock();
  co_return std::exchange(state.live, std::nullopt);
}

// Discards the audio unsaved. Each part is taken out under its lock and destroyed after the lock
// is released. The mute is restored even when nothing was being recorded.
asio::awaitable<void> drop_recording(TranscriptionState& state) {
  auto [recording, hold] = co_await take_recording(state);
  std::optional<LiveSlot> live = co_await take_live(state);
  {
    auto held = co_await state.server_lock.lock();
    state.server.reset();
  }
  recording.reset();
  live.reset();
  co_await restore_mute();
}

// The suspended dictation: saved, and its outcome kept for the next stop.
asio::awaitable<void> interrupted_dictation(TranscriptionState& state, ClosedInput input,
                                            std::optional<LiveSlot> live,
                                            std::optional<platform::SleepDelay> hold,
                                            runtime::OneshotSender<TranscribeOutcome> done) {
  // The live text is given up; the saved audio is what a retry works from.
  live.reset();
  co_await restore_mute();
  CaptureBuffer* buffer = input.buffer.get();
  const uint32_t rate = input.sample_rate;
  const uint16_t channels = input.channels;
  auto taken = co_await runtime::spawn_blocking(  // trivial-capture
      [buffer, rate, channels] { return take_recorded_audio(*buffer, rate, channels); });
  TranscribeOutcome outcome;
  // Lost means the blocking call or the taking of the audio failed. Audio taken but without
  // `mono16k` is reported as NoAudio, and nothing is saved.
  if (!taken || !*taken) {
    outcome = o::Failed{"the computer went to sleep, and the recording was lost", std::nullopt};
  } else if (!(*taken)->mono16k) {
    outcome = o::NoAudio{};
  } else {
    std::optional<std::string> path;
    if (auto saved = co_await save_recording(*(*taken)->mono16k)) {
      path = saved->string();
    } else {
      log_line("[recording save err] " + saved.error());
    }
    // `path` is empty when the save failed; otherwise it names the file that retry_transcription
    // can load.
    outcome = o::Failed{"the computer went to sleep", path};
  }
  hold.reset();  // saved: the machine may sleep now
  // A listener may answer this event with a stop at once: the slot was filled before this task
  // began, so that stop waits for the send below.
  emit_event(state, "transcription_interrupted");
  done.send(std::move(outcome));
}

// Does only what must happen before the suspend callback returns: takes the recording, closes the
// input and fills the slot. Converting and saving go on in the background, which keeps a reference
// to `state`, so the state must outlive that task.
asio::awaitable<void> interrupt(TranscriptionState& state) {
  auto [recording, hold] = co_await take_recording(state);
  if (!recording) co_return;
  ClosedInput input = close_input(std::move(*recording));
  std::optional<LiveSlot> live = co_await take_live(state);
  // The slot follows the owner, so the outcome reaches the side that was dictating.
  int slot = state.devaze_dictating.load() ? 1 : 0;
  auto [sender, receiver] = runtime::make_oneshot<TranscribeOutcome>();
  auto task = std::make_shared<PendingOutcome>(PendingOutcome{std::move(receiver)});
  {
    // Filled before the task is spawned, so the outcome has a place to be collected from by the
    // time the event goes out.
    auto held = co_await state.pending[slot].lock.lock();
    state.pending[slot].task = task;
  }
  runtime::spawn_background(interrupted_dictation(state, std::move(input), std::move(live),
                                                  std::move(hold), std::move(sender)));
}

}  // namespace

TranscriptionState::TranscriptionState(RecorderOptions options, TranscriptionEngine engine)
    : options(std::move(options)), engine(std::move(engine)) {}

// Ends the watch before the other members are destroyed, since its callback holds a plain pointer
// to this state.
TranscriptionState::~TranscriptionState() { sleep_watch.reset(); }

// Gives none when no server is chosen, and also when the chosen one is unknown, off, not connected
// or does not transcribe. Callers then work on this machine instead of failing.
asio::awaitable<std::optional<std::string>> transcription_server() {
  settings::AppSettings settings = co_await settings::load_settings();
  const std::optional<std::string>& chosen = settings.transcription.server;
  if (!chosen) co_return std::nullopt;
  for (const auto& view : servers::servers_snapshot()) {
    if (view.id != *chosen) continue;
    // Able to take dictation: on, connected, and saying it transcribes.
    if (view.on && view.transcription && view.status == servers::ServerStatus::Connected) {
      co_return view.id;
    }
    break;
  }
  co_return std::nullopt;
}

// Hands an interrupted outcome out once: the slot is emptied as it is read, so the next stop finds
// nothing and looks for a recording.
asio::awaitable<std::optional<TranscribeOutcome>> pending_outcome(TranscriptionState& state,
                                                                  int slot) {
  std::shared_ptr<PendingOutcome> task;
  {
    auto held = co_await state.pending[slot].lock.lock();
    task = std::exchange(state.pending[slot].task, nullptr);
  }
  if (!task) co_return std::nullopt;
  // Awaited after the slot's lock is released, because saving may take a while and a new start
  // needs that lock.
  auto outcome = co_await task->outcome.recv();
  // The task ended without sending an outcome, so there is no path to offer.
  if (!outcome) {
    co_return o::Failed{
        "the computer went to sleep, and the recording was lost: " + outcome.error(), std::nullopt};
  }
  co_return std::move(*outcome);
}

asio::awaitable<Result<json>> start_transcription(TranscriptionState& state) {
  auto command = co_await state.command_lock.lock();
  // The flag alone does not refuse: after a suspend it can still be set with no recording left,
  // and the window may then start.
  if (state.devaze_dictating.load()) {
    auto held = co_await state.recording_lock.lock();
    if (state.recording) co_return std::unexpected("The Devaze is dictating. Stop it there first.");
  }
  co_return co_await start_core(state, 0);
}

asio::awaitable<Result<json>> devaze_start_transcription(TranscriptionState& state) {
  auto command = co_await state.command_lock.lock();
  // Read before start_core clears the flag. Without it, a recording of the overlay's own would be
  // taken for the window's.
  const bool was = state.devaze_dictating.load();
  if (!was) {
    auto held = co_await state.recording_lock.lock();
    if (state.recording) co_return std::unexpected("Nolm is already dictating.");
  }
  auto started = co_await start_core(state, 1);
  // If the overlay was dictating and this start fails, its older recording is still running, so
  // the flag must stay set. Otherwise only null sets it; false, meaning nothing was started, does
  // not.
  state.devaze_dictating.store(was || (started && started->is_null()));
  co_return started;
}

asio::awaitable<RecorderOutcome> stop_transcription(TranscriptionState& state, int slot,
                                                    std::string via) {
  // A suspended dictation is answered first. A start empties its own slot, so an outcome found
  // here is not from before that side's latest start.
  if (auto pending = co_await pending_outcome(state, slot)) co_return std::move(*pending);
  auto [recording, hold] = co_await take_recording(state);
  std::optional<LiveSlot> live = co_await take_live(state);
  std::optional<std::string> server;
  {
    auto held = co_await state.server_lock.lock();
    // Taken out, not copied, so the next dictation does not see it.
    server = std::exchange(state.server, std::nullopt);
  }
  // Nothing to stop is an ordinary outcome, not an error; the mute is still restored.
  if (!recording) {
    co_await restore_mute();
    co_return o::Empty{};
  }
  // Closing joins the capture thread and a long recording takes seconds to
  // convert: both off the runtime's threads.
  ActiveRecording* open = &*recording;
  auto closing = co_await runtime::spawn_blocking([open] {  // trivial-capture
    ClosedInput input = close_input(std::move(*open));
    return take_recorded_audio(*input.buffer, input.sample_rate, input.channels);
  });
  hold.reset();
  co_await restore_mute();
  if (!closing) co_return std::unexpected(closing.error());
  Result<FinishedAudio>& taken = *closing;
  if (!taken) co_return std::unexpected(taken.error());
  // Silence ends here: nothing is saved, and the live slot is dropped without being asked to
  // finish.
  if (!taken->mono16k) co_return o::NoAudio{};
  std::optional<LiveReply> reply;
  std::optional<std::string> model_id;
  // The taken audio splits: `tail` goes to the live transcription, `mono16k` to the file and
  // finish_dictation. The finish is requested here, but its reply is awaited only after the save.
  if (live) {
    reply.emplace(send_live_finish(live->handle, std::move(taken->tail)));
    model_id = live->model_id;
  }
  auto outcome = co_await finish_taken(std::move(*taken->mono16k), std::move(reply),
                                       std::move(model_id), std::move(server), std::move(via));
  co_return outcome;
}

asio::awaitable<RecorderOutcome> devaze_stop_transcription(TranscriptionState& state,
                                                           std::string via) {
  // Comes before the flag test because a window start clears the flag but empties only slot 0; an
  // interrupted overlay dictation can still be collected from slot 1.
  if (auto pending = co_await pending_outcome(state, 1)) co_return std::move(*pending);
  // The exchange lets one stop through; a second one finds the flag clear and gets this error.
  if (!state.devaze_dictating.exchange(false)) co_return std::unexpected(kMoved);
  co_return co_await stop_transcription(state, 1, std::move(via));
}

// Transcribes what was said so far and keeps recording. Nothing is moved out of the state, and the
// mute is left alone.
asio::awaitable<RecorderOutcome> cut_transcription(TranscriptionState& state, std::string via) {
  if (!state.devaze_dictating.load()) co_return std::unexpected(kMoved);
  ClosedInput running;
  // Taken under the recording lock, so a stop or a suspend meanwhile waits
  // for the cut; capture goes on into the emptied buffer.
  auto held = co_await state.recording_lock.lock();
  if (!state.recording) co_return o::Empty{};
  const ActiveRecording& r = *state.recording;
  // Despite its type the input stays open: this only gathers the running recording's buffer and
  // format for take_recorded_audio.
  running = ClosedInput{r.buffer, r.sample_rate, r.channels};
  const ClosedInput* source = &running;
  auto cut_or = co_await runtime::spawn_blocking([source] {  // trivial-capture
    return take_recorded_audio(*source->buffer, source->sample_rate, source->channels);
  });
  // Released before the live lock is taken and before the slow saving and transcribing, so a stop
  // or a suspend need not wait for those.
  held.unlock();
  auto cut = CO_TRY(std::move(cut_or));
  Result<FinishedAudio>& taken = cut;
  if (!taken) co_return std::unexpected(taken.error());
  std::optional<LiveReply> reply;
  std::optional<std::string> model_id;
  {
    auto held = co_await state.live_lock.lock();
    if (state.live) {
      // The live transcription is told of the cut even when there is no audio to finish; the last
      // argument carries that, and Empty is returned just below.
      reply.emplace(
          send_live_cut(state.live->handle, std::move(taken->tail), taken->mono16k.has_value()));
      model_id = state.live->model_id;
    }
  }
  if (!taken->mono16k) co_return o::Empty{};
  std::optional<std::string> server;
  {
    auto held = co_await state.server_lock.lock();
    // Copied, unlike in a stop, since the recording goes on and later cuts and the stop need it
    // too.
    server = state.server;
  }
  co_return co_await finish_taken(std::move(*taken->mono16k), std::move(reply), std::move(model_id),
                                  std::move(server), std::move(via));
}

asio::awaitable<float> transcription_level(TranscriptionState& state) {
  auto held = co_await state.recording_lock.lock();
  if (!state.recording || !state.recording->level) co_return 0.0f;
  co_return take_level(*state.recording->level);
}

// Reads 0 while the dictation is not the overlay's, so the overlay does not show the window's
// level.
asio::awaitable<float> devaze_transcription_level(TranscriptionState& state) {
  if (!state.devaze_dictating.load()) co_return 0.0f;
  co_return co_await transcription_level(state);
}

// Drops whatever is being recorded, whichever side started it, unlike the overlay's cancel, which
// touches only its own.
asio::awaitable<void> cancel_transcription(TranscriptionState& state) {
  co_await drop_recording(state);
}

asio::awaitable<void> devaze_cancel_transcription(TranscriptionState& state) {
  if (!state.devaze_dictating.exchange(false)) co_return;
  co_await drop_recording(state);
}

// Asks for the server anew, so a retry may run elsewhere than the first attempt did. A file that
// cannot be loaded ends it with that error.
asio::awaitable<RecorderOutcome> retry_transcription(TranscriptionState&, std::string path,
                                                     std::string via) {
  auto samples_or = co_await load_recording(path);
  auto samples = CO_TRY(std::move(samples_or));
  std::optional<std::string> server = co_await transcription_server();
  co_return co_await finish_dictation(std::move(server), std::move(samples), path, std::nullopt,
                                      std::move(via));
}

namespace {
// Not owned: whoever installs a state must keep it alive while it can be reached from here.
std::atomic<TranscriptionState*> g_app_state{nullptr};
}  // namespace

void install_transcription_state(TranscriptionState* state) { g_app_state.store(state); }

// Creates a state when none is installed. If another is installed meanwhile, the exchange fails
// and the last load returns that one, so callers agree on one state. The fallback is never
// deleted, so references to it stay valid.
TranscriptionState& app_transcription_state() {
  if (TranscriptionState* state = g_app_state.load()) return *state;
  static auto* fallback = new TranscriptionState();
  TranscriptionState* expected = nullptr;
  g_app_state.compare_exchange_strong(expected, fallback);
  return *g_app_state.load();
}

// The count goes up before the recording is looked for. A start that already stored its recording
// has it taken here; one that has not sees the new count and refuses. Blocks until the recording
// is closed and its slot filled.
void on_suspend(TranscriptionState& state) {
  state.sleep_epoch.fetch_add(1);
  runtime::block_on(interrupt(state));
}

void watch_sleep(TranscriptionState& state) {
  TranscriptionState* target = &state;
  auto watch = platform::watch_system_suspend([target] { on_suspend(*target); });
  // Without the watch dictation still works, but a suspend then goes unnoticed, so this is logged
  // and not returned.
  if (!watch) {
    log_line("[sleep watch err] " + watch.error());
    return;
  }
  state.sleep_watch = std::move(*watch);
}

}  // namespace nolm::transcription
