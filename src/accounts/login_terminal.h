#pragma once
// A terminal window in which the user watches an agent's own command run:
// sign-ins and updates. Linux: the user's terminal (x-terminal-emulator,
// else xterm) running bash on a one-off script.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/shell_quote.h"

namespace nolm::harness {

namespace asio = boost::asio;

using nolm::shell_quote;

// The script the terminal runs: "cd {folder} || exit 1" when a folder is
// given, the command line, then the lines that keep its status, delete the
// script, print an empty line and "Finished (exit $status). Press Enter to
// close." and wait.
std::string login_script(std::string_view command_line, std::string_view folder);

// How long a terminal's command is waited for, for `ended`: a sign-in left
// open longer is the user's.
inline constexpr std::chrono::hours kLoginTerminalWatch{1};

// Writes the script ("nolm-login-{uuid}.sh", 0700, in the temporary folder)
// and starts the terminal on it, detached, in `folder` when that is a
// directory, else the home folder, else "/". Answers once it has started.
// "No terminal is installed. Copy the command instead.", "could not write
// the login script: {}", "could not start {}: {}". `ended`, when given, is
// called on the runtime once the command has ended in the terminal (its
// script is gone then); never when the terminal is closed before that, nor
// after `kLoginTerminalWatch`.
asio::awaitable<Result<>> start_login_terminal(std::string command_line, std::string folder,
                                               std::function<void()> ended = {});

}  // namespace nolm::harness
