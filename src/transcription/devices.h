#pragma once
// Dictation's own settings (microphone, mute while recording, the machine
// that transcribes), the microphone list, and the mute of the sound output
// while a dictation records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "recording/input_devices.h"
#include "settings/settings.h"

namespace nolm::transcription {

namespace asio = boost::asio;

// update_settings with only its error kept.
asio::awaitable<Result<>> change_settings(settings::Change change);

// Each stores its value as given; none sends an event.
asio::awaitable<Result<>> select_transcription_device(std::optional<std::string> device);
asio::awaitable<Result<>> set_transcription_mute(bool mute);
asio::awaitable<Result<>> set_transcribe_on(std::optional<std::string> server);

// Blocking. "could not enumerate input devices: …".
Result<std::vector<recording::InputDevice>> list_input_devices();

// The value a mute request carries; every restore raises it.
uint64_t mute_generation();
// Blocking: mutes the default output unless a restore came after
// `generation` was taken, remembering whether it was muted already.
void mute_output(uint64_t generation);
// Blocking: puts the output this program muted back as it was.
void restore_output_mute();

}  // namespace nolm::transcription
