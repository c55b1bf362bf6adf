#pragma once
// The rows of the agent commands: availability, installs, updates and their
// checks, sign-in ways, accounts, model lists and Claude Code's slash
// commands.

#include <span>

namespace nolm::dispatch {

struct Row;

std::span<const Row> agent_rows();

}  // namespace nolm::dispatch
