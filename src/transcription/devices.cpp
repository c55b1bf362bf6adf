#include "transcription/devices.h"

#include <atomic>
#include <mutex>

#include "platform/audio.h"
#include "recording/pulse_sources.h"
#include "settings/settings.h"

namespace nolm::transcription {

namespace {

// What this program muted: the sink's name and whether it was muted before.
struct MutedOutput {
  std::string id;
  bool was_muted = false;
};

struct MuteState {
  std::mutex lock;
  std::optional<MutedOutput> muted;  // guarded by lock
  std::atomic<uint64_t> generation{0};
};

MuteState& mute_state() {
  static auto* state = new MuteState();
  return *state;
}

}  // namespace

asio::awaitable<Result<>> change_settings(settings::Change change) {
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(change)));
  co_return Result<>{};
}

// The changes are made outside a coroutine: g++ 12 frees a lambda with
// captures twice when it is a temporary inside a co_await expression.
asio::awaitable<Result<>> select_transcription_device(std::optional<std::string> device) {
  return change_settings([device](settings::AppSettings& s) { s.transcription.device = device; });
}

asio::awaitable<Result<>> set_transcription_mute(bool mute) {
  return change_settings(
      [mute](settings::AppSettings& s) { s.transcription.muteWhileRecording = mute; });
}

asio::awaitable<Result<>> set_transcribe_on(std::optional<std::string> server) {
  return change_settings([server](settings::AppSettings& s) { s.transcription.server = server; });
}

Result<std::vector<recording::InputDevice>> list_input_devices() {
  std::optional<std::string> default_name = platform::default_input_name();
  auto devices = recording::pulse_input_devices();
  if (!devices) return std::unexpected("could not enumerate input devices: " + devices.error());
  std::vector<recording::InputDevice> out;
  size_t position = 0;
  while (auto device = recording::next_input_device(*devices, position, default_name)) {
    out.push_back(std::move(*device));
  }
  return out;
}

uint64_t mute_generation() { return mute_state().generation.load(); }

void mute_output(uint64_t generation) {
  auto& s = mute_state();
  std::lock_guard lock(s.lock);
  if (generation != s.generation.load()) return;
  if (s.muted) {
    // Still there: it is muted by an earlier dictation and stays so.
    if (platform::output_exists(s.muted->id)) return;
    s.muted.reset();
  }
  auto current = platform::default_output_mute();
  if (!current) return;
  if (platform::set_output_mute(current->id, true))
    s.muted = MutedOutput{current->id, current->muted};
}

void restore_output_mute() {
  auto& s = mute_state();
  std::lock_guard lock(s.lock);
  s.generation.fetch_add(1);
  if (!s.muted) return;
  if (platform::set_output_mute(s.muted->id, s.muted->was_muted)) s.muted.reset();
}

}  // namespace nolm::transcription
