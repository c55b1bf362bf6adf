#pragma once
// Where the background server's launch agent (start at login, on macOS) has
// its property list. Nothing on Linux loads it: start at login is an XDG
// autostart entry there.

#include <filesystem>

#include "base/result.h"

namespace nolm::launchd {

inline constexpr const char* kServerLabel = "com.tarvel.nolm.server";

// The home folder joined with "Library/LaunchAgents" and the label's
// ".plist"; "no home directory" without one. Touches no file.
Result<std::filesystem::path> launch_agent_path();

}  // namespace nolm::launchd
