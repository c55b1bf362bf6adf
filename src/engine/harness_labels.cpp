/*
 * Maps a harness kind to its display name with one switch.
 */
#include "engine/harness_labels.h"

namespace nolm::engine {

std::string harness_label(const records::HarnessKind& harness) {
  using K = records::HarnessKind::Kind;
  switch (harness.kind()) {
    case K::ClaudeCode:
      return "Claude Code";
    case K::Codex:
      return "Codex";
    case K::Pi:
      return "pi";
    case K::Fx:
      return "fx";
    case K::Grok:
      return "Grok Build";
    case K::OpenCode:
      return "OpenCode";
    // Unknown leaves the switch for the fallback; without a default case, compilers can warn about
    // unhandled kinds.
    case K::Unknown:
      break;
  }
  return std::string(harness.id());
}

}  // namespace nolm::engine
