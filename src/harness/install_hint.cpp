/*
 * Builds one sentence that tells the user how to get an agent program. The overload that takes a
 * Kind is asked first for a command; if it has none, the switch picks that agent's guide from
 * agent_sources(). Unknown breaks out of the switch and is named by its id.
 */
#include "harness/install_hint.h"

#include "harness/agent_availability.h"
#include "harness/agent_updates.h"

namespace nolm::harness {

std::string agent_install_command(const records::HarnessKind& harness) {
  using Kind = records::HarnessKind::Kind;
  const AgentSources sources = agent_sources();
  // The same line as the agent's installCommand.
  if (auto line = agent_install_command(harness.kind())) return "Install it with `" + *line + "`";
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      return "Install it from " + sources.claude_guide;
    case Kind::Codex:
      return "Install it from " + sources.codex_guide;
    case Kind::Pi:
      return "Install it from " + sources.pi_guide;
    case Kind::Grok:
      return "Install it from " + sources.grok_guide;
    case Kind::Fx:
      return "Install it from " + sources.fx_guide;
    case Kind::OpenCode:
      return "Install it from " + sources.opencode_guide;
    case Kind::Unknown:
      break;
  }
  return "Nolm can't install " + std::string(harness.id());
}

}  // namespace nolm::harness
