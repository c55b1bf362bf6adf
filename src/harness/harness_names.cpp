/*
 * Turns a harness kind into the label people see. Unknown breaks out of the switch and gets the
 * harness's own id, copied into a string that the caller owns.
 */
#include "harness/harness_names.h"

namespace nolm::harness {

std::string harness_label(const HarnessKind& harness) {
  switch (harness.kind()) {
    case HarnessKind::Kind::ClaudeCode:
      return "Claude Code";
    case HarnessKind::Kind::Codex:
      return "Codex";
    case HarnessKind::Kind::Pi:
      return "pi";
    case HarnessKind::Kind::Fx:
      return "fx";
    case HarnessKind::Kind::Grok:
      return "Grok Build";
    case HarnessKind::Kind::OpenCode:
      return "OpenCode";
    case HarnessKind::Kind::Unknown:
      break;
  }
  return std::string(harness.id());
}

}  // namespace nolm::harness
