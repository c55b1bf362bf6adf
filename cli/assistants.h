#pragma once
// Assistants connected over MCP: a pairing code to connect one, the list of
// those signed in, and signing one out. Always this machine's app: the
// request goes straight to its endpoint, never to another machine.

#include <string>

#include "base/result.h"
#include "cli/command.h"

namespace nolm::cli {

Result<void> run_assistant_add(bool read_only);
Result<void> run_assistant_ls();
Result<void> run_assistant_revoke(const std::string& id);

// `server assistant` and its commands, declared within the `server` group.
void declare_assistants(Commands& commands);

}  // namespace nolm::cli
