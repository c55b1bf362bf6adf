#include "harness/install_hint.h"

#include "harness/agent_updates.h"

namespace nolm::harness {

std::string agent_install_command(const records::HarnessKind& harness) {
  using Kind = records::HarnessKind::Kind;
  const AgentSources sources = agent_sources();
  auto with_npm = [](const char* package) {
    return "Install it with `npm install -g " + std::string(package) + "`";
  };
  switch (harness.kind()) {
    case Kind::ClaudeCode:
      return with_npm(kClaudeCodePackage);
    case Kind::Codex:
      return with_npm(kCodexPackage);
    case Kind::Pi:
      return with_npm(kPiPackage);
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
