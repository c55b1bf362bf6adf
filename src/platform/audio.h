#pragma once
// The sound server as dictation needs it, over PulseAudio: which recording
// device is the default, and the mute of the default output (sink). The
// sources themselves are listed by recording/pulse_sources.h. The server is
// the one libpulse finds (PULSE_SERVER or the user's own); none is ever
// started from here.

#include <optional>
#include <string>

namespace nolm::platform {

// The description of the server's default source; none when it has none.
std::optional<std::string> default_input_name();

struct OutputMute {
  std::string id;  // the sink's name
  bool muted = false;
};
// The server's default sink and whether it is muted; none on any failure.
std::optional<OutputMute> default_output_mute();
// Whether the sink named `id` still exists.
bool output_exists(const std::string& id);
bool set_output_mute(const std::string& id, bool mute);

}  // namespace nolm::platform
