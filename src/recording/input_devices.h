#pragma once
// One step of the microphone list: the next device of the audio host's
// enumeration that can record, is no monitor of an output and has a name.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace nolm::recording {

// A device as the audio host enumerates it; what could not be read is none.
struct HostDevice {
  bool can_record = false;
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// The device is an output's monitor: its identifier ends in ".monitor"
// (case and dot as they are); without an identifier it is none.
bool is_monitor_device(const HostDevice& device);

// One microphone of the list, as the transcription status shows it.
struct InputDevice {
  std::string name;
  bool is_default = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// Goes on from `position`; none at the end of the enumeration.
std::optional<InputDevice> next_input_device(std::span<const HostDevice> devices, size_t& position,
                                             const std::optional<std::string>& default_name);

}  // namespace nolm::recording
