#pragma once
// Binds the agent commands: availability, installs, updates and their
// checks, sign-in ways, accounts, model lists and Claude Code's slash
// commands.

namespace nolm::dispatch {

void bind_agent_bodies();

}  // namespace nolm::dispatch
