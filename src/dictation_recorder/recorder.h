#pragma once
// The dictation recorder of the desktop app: one recording at a time,
// started and stopped from the window (slot 0) or the Devaze (slot 1),
// transcribed here with live transcription or on the server the settings
// name. A suspend cuts a dictation short, saves it, and keeps its outcome
// for the next stop of the slot that dictated.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "platform/suspend_watch.h"
#include "recording/transcription.h"
#include "runtime/async_mutex.h"
#include "transcription/capture.h"
#include "transcription/engine.h"
#include "transcription/live.h"

namespace nolm::runtime {
class Clock;
}

namespace nolm::transcription {

inline constexpr std::chrono::milliseconds kMuteDelay{700};

struct RecorderOptions {
  std::chrono::milliseconds mute_delay = kMuteDelay;
  std::chrono::milliseconds live_poll = kLivePoll;
  std::chrono::milliseconds capture_cap = kCaptureCap;
  runtime::Clock* clock = nullptr;  // the mute delay's; the system's when none
  // Tests: runs on the blocking pool once a start opened the microphone.
  std::function<void()> after_open;
};

struct PendingOutcome;  // a dictation cut short by sleep, being finished

struct LiveSlot {
  LiveTranscription handle;
  std::string model_id;  // the model it was started with
};

// The recorder's managed state: one per desktop app.
struct TranscriptionState {
  explicit TranscriptionState(RecorderOptions options = {},
                              TranscriptionEngine engine = transcription_engine());
  ~TranscriptionState();
  TranscriptionState(const TranscriptionState&) = delete;
  TranscriptionState& operator=(const TranscriptionState&) = delete;

  // Lock order: recording, then live, then server.
  runtime::AsyncMutex recording_lock;
  std::optional<ActiveRecording> recording;        // guarded by recording_lock
  std::optional<platform::SleepDelay> sleep_hold;  // with the recording; guarded by recording_lock
  runtime::AsyncMutex live_lock;
  std::optional<LiveSlot> live;  // guarded by live_lock
  runtime::AsyncMutex server_lock;
  std::optional<std::string> server;  // guarded by server_lock
  struct Pending {
    runtime::AsyncMutex lock;
    std::shared_ptr<PendingOutcome> task;  // guarded by lock
  };
  std::array<Pending, 2> pending;
  runtime::AsyncMutex command_lock;  // held by the two starts

  std::atomic<bool> devaze_dictating{false};
  std::atomic<uint64_t> sleep_epoch{0};

  RecorderOptions options;
  TranscriptionEngine engine;
  // How the app's events reach its window; the process sink when unset.
  std::function<void(std::string_view name, const nlohmann::json& payload)> send_event;
  std::unique_ptr<platform::SuspendWatch> sleep_watch;
};

using RecorderOutcome = Result<recording::TranscribeOutcome>;

// Start answers null (recording), false (not ready) or an error text.
asio::awaitable<Result<nlohmann::json>> start_transcription(TranscriptionState& state);
asio::awaitable<Result<nlohmann::json>> devaze_start_transcription(TranscriptionState& state);
// The window's stop is slot 0 with "app".
asio::awaitable<RecorderOutcome> stop_transcription(TranscriptionState& state, int slot,
                                                    std::string via);
asio::awaitable<RecorderOutcome> devaze_stop_transcription(TranscriptionState& state,
                                                           std::string via);
// What was said so far, while the recording goes on.
asio::awaitable<RecorderOutcome> cut_transcription(TranscriptionState& state, std::string via);
asio::awaitable<float> transcription_level(TranscriptionState& state);
asio::awaitable<float> devaze_transcription_level(TranscriptionState& state);
asio::awaitable<void> cancel_transcription(TranscriptionState& state);
asio::awaitable<void> devaze_cancel_transcription(TranscriptionState& state);
// A kept recording transcribed again; `via` names who asked ("app" or
// "devaze") in the usage it counts.
asio::awaitable<RecorderOutcome> retry_transcription(TranscriptionState& state, std::string path,
                                                     std::string via = "app");

// The settings' server when the registry has it able to take dictation.
asio::awaitable<std::optional<std::string>> transcription_server();
asio::awaitable<std::optional<recording::TranscribeOutcome>> pending_outcome(
    TranscriptionState& state, int slot);

// The desktop app's one state, registered while the app is built; looked
// up before that (the command table's tests), one of its own is made.
void install_transcription_state(TranscriptionState* state);
TranscriptionState& app_transcription_state();

// The suspend notice: the epoch raised and the recording cut off and
// saved. Blocks its (non-runtime) thread on the recorder's locks.
void on_suspend(TranscriptionState& state);
// Watches logind's PrepareForSleep for the state's life; without a system
// bus logs "[sleep watch err] {}" and dictation goes on without it.
void watch_sleep(TranscriptionState& state);

}  // namespace nolm::transcription
