#pragma once
// `nolm server install`: finds the tools a server needs, installs the
// missing ones that are chosen (in a checklist on the terminal, or named
// with --tools), lists the sign-ins still to do, and starts the server.

#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

Result<void> install_missing_tools(const std::vector<std::string>& tools);

// The version text of `pi --version` asks for a provider sign-in: newer than 1.5.0.
bool pi_needs_provider(std::string_view version);

// `server install`, declared within the `server` group.
void declare_server_install(Commands& commands);
// The hidden `setup`, the spelling before `server install`.
void declare_setup(Commands& commands);

}  // namespace nolm::cli
