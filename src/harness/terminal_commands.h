#pragma once
// The commands of the web view's bridge that open a terminal: an agent
// updating itself, and an agent's own sign-in.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "records/harness_kind.h"

namespace nolm::harness {

namespace asio = boost::asio;
using records::HarnessKind;

// "PATH={quoted child PATH} {quoted program} {update arguments…}"; a program
// outside the six is refused, so no name from the request is run.
asio::awaitable<Result<std::string>> update_terminal_command(HarnessKind harness);
// Opens the terminal on that line, with no working folder.
asio::awaitable<Result<>> update_agent_in_terminal(HarnessKind harness);

// The command line of the chosen sign-in way, OpenCode's program replaced
// by the file Nolm found; "{} has no such sign-in." when there is none or it
// takes a key.
asio::awaitable<Result<std::string>> agent_login_command(HarnessKind harness,
                                                         std::optional<std::string> provider,
                                                         std::string auth);
// Opens the terminal on that line in `cwd`.
asio::awaitable<Result<>> run_agent_login(HarnessKind harness, std::optional<std::string> provider,
                                          std::string auth, std::string cwd);

}  // namespace nolm::harness
