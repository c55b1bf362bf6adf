#pragma once
// The audio host's devices that can record: PulseAudio's sources, each
// identified as "PulseAudio:" and the source's name (an output's monitor
// ends in ".monitor") and named by its description.

#include <vector>

#include "base/result.h"
#include "recording/input_devices.h"

namespace nolm::recording {

// The sources of the PulseAudio server this process would reach (PULSE_SERVER,
// else the user's); fails with "could not reach PulseAudio: {}".
Result<std::vector<HostDevice>> pulse_input_devices();

}  // namespace nolm::recording
