#pragma once
// The one way the desktop app starts another program for the user and
// leaves it running on its own: an editor, a terminal, a file manager, a
// page or file handed to xdg-open. The program gets a session of its own,
// /dev/null for its three streams and this program's environment; its
// arguments pass as they are, never through a shell. The caller learns only
// of a failed start and of a failure within the watch.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace nolm::runtime {
struct ExitStatus;
}

namespace nolm::platform {

inline constexpr std::chrono::milliseconds kLaunchWatch = std::chrono::milliseconds(1500);

// "{label} failed (exit code: {N})"; a death by signal, which has no code,
// "{label} failed ({status})" as in "signal: 9 (SIGKILL)".
std::string launch_failure(std::string_view label, const runtime::ExitStatus& status);

// Starts `program` (a path, or a bare name found on PATH) with `arguments`
// in `folder`; with `through_opener` it is xdg-open that starts, given
// `program` (a file or an address) and then `arguments`. Success once it
// exited 0 or still runs when the watch ends (it is reaped in the background
// whenever it ends); "{label} failed (exit code: {N})" for another end in
// the watch; "could not start {label}: {cause}".
boost::asio::awaitable<Result<>> launch_app(std::string label, std::string program,
                                            std::vector<std::string> arguments, std::string folder,
                                            bool through_opener,
                                            std::chrono::milliseconds watch = kLaunchWatch);

}  // namespace nolm::platform
