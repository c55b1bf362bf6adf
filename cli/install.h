#pragma once
// `nolm server install`: finds the tools a server needs, installs the
// missing ones that are chosen (in a checklist on the terminal, or named
// with --tools), lists the sign-ins still to do, and starts the server.

#include <string>
#include <vector>

#include "base/result.h"

namespace nolm::cli {

Result<void> install_missing_tools(const std::vector<std::string>& tools);

// The version text of `pi --version` asks for a provider sign-in: newer than 1.5.0.
bool pi_needs_provider(std::string_view version);

}  // namespace nolm::cli
