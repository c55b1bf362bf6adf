#pragma once
// Signing agent programs in and out. A pasted key goes to the agent's own
// store (Codex's login on standard input, pi's credential file, OpenCode's
// local server); every other way is a command the user runs in a terminal.
// Keys never appear in an error text or a log.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/agent_cli.h"

namespace nolm::harness {

// What `agent_auth_options` answers: the harness's ways, OpenCode 2's from
// its integrations, pi's browser sign-in inside pi when pi is too old.
asio::awaitable<std::vector<SignInOption>> sign_in_options(HarnessKind harness,
                                                           std::optional<std::string> provider);

// The command line of one way (for a sign-in on a remote server).
Result<std::string> sign_in_command(const HarnessKind& harness, std::optional<std::string> provider,
                                    std::string_view auth, bool no_browser);

// `add_agent_account`: hands a pasted key to the agent.
asio::awaitable<Result<>> add_agent_account(HarnessKind harness,
                                            std::optional<std::string> provider, std::string auth,
                                            std::optional<std::string> key);

// `sign_out_agent`.
asio::awaitable<Result<>> sign_out_agent(HarnessKind harness, std::optional<std::string> provider);

}  // namespace nolm::harness
