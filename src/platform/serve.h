#pragma once
// Start-up options of the headless-server mode.

#include <string>
#include <vector>

namespace nolm::platform {

// Takes "--env NAME=VALUE" (set in the environment, in order) and "--log FILE"
// (standard output and error appended to it) from the arguments after
// "--serve" and returns the rest. Call once, before any thread starts, since
// it changes the environment. Never fails: a log that cannot be opened is
// reported on standard error and the streams stay as they were.
std::vector<std::string> apply_serve_args(std::vector<std::string> args);

}  // namespace nolm::platform
