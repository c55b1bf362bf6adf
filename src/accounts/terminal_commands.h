#pragma once
// The commands of the web view's bridge that open a terminal: an agent
// updating itself, and an agent's own sign-in.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "records/harness_kind.h"

namespace nolm::harness {

namespace asio = boost::asio;
using records::HarnessKind;

// "PATH={quoted child PATH} {quoted program} {update arguments…}"; a name
// outside the six is run as the program, with no arguments.
asio::awaitable<Result<std::string>> update_terminal_command(HarnessKind harness);
// Opens the terminal on that line, with no working folder.
asio::awaitable<Result<>> update_agent_in_terminal(HarnessKind harness);

// The command line of the chosen sign-in way, the agent's program word
// replaced by the file Nolm found (as open_login_terminal runs it); "{} has no such sign-in." when
// there is none or it takes a key.
asio::awaitable<Result<std::string>> agent_login_command(HarnessKind harness,
                                                         std::optional<std::string> provider,
                                                         std::string auth);
// Opens the terminal on that line in `cwd`; `ended` as start_login_terminal
// calls it.
asio::awaitable<Result<>> run_agent_login(HarnessKind harness, std::optional<std::string> provider,
                                          std::string auth, std::string cwd,
                                          std::function<void()> ended = {});

// The quoted program Nolm found (else its bare name), then the agent's own
// sign-in words: "auth login" for Claude Code and OpenCode, "login" for
// Codex, fx and Grok, none for pi. A program outside the six is refused
// ("{name} has no such sign-in."), so no name from the request is run.
asio::awaitable<Result<std::string>> login_terminal_command(HarnessKind harness);
// Opens the terminal on that line in `cwd`.
asio::awaitable<Result<>> open_login_terminal(HarnessKind harness, std::string cwd);

// The pinned npm line in a terminal for Claude Code, Codex and pi; the
// installation guide through xdg-open ("the browser") for fx, Grok and
// OpenCode; "Nolm can't install {name}" for any other program. Both start
// in the home folder, else "/".
asio::awaitable<Result<>> install_agent_in_terminal(HarnessKind harness);

}  // namespace nolm::harness
