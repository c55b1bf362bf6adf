/*
 * Walks the host's devices one microphone per call, with the caller's position as the cursor
 * between calls.
 */
#include "recording/input_devices.h"

namespace nolm::recording {

bool is_monitor_device(const HostDevice& device) {
  return device.id && device.id->ends_with(".monitor");
}

std::optional<InputDevice> next_input_device(std::span<const HostDevice> devices, size_t& position,
                                             const std::optional<std::string>& default_name) {
  while (position < devices.size()) {
    // Advanced before the checks, so the next call starts after the device returned here and
    // skipped ones are not seen again.
    const HostDevice& device = devices[position++];
    if (!device.can_record) continue;
    if (is_monitor_device(device)) continue;
    if (!device.name) continue;
    return InputDevice{*device.name, default_name && *default_name == *device.name};
  }
  return std::nullopt;
}

}  // namespace nolm::recording
