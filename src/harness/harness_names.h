#pragma once
// The six agent programs in their fixed order, and their labels.

#include <array>
#include <string>

#include "records/harness_kind.h"

namespace nolm::harness {

using records::HarnessKind;

// Update checks and account cards walk the agents in this order.
inline constexpr std::array<HarnessKind::Kind, 6> kAgentOrder = {
    HarnessKind::Kind::ClaudeCode, HarnessKind::Kind::Codex, HarnessKind::Kind::Pi,
    HarnessKind::Kind::Fx,         HarnessKind::Kind::Grok,  HarnessKind::Kind::OpenCode};

// "Claude Code", "Codex", "pi", "fx", "Grok Build", "OpenCode", or the name
// of a program outside the six.
std::string harness_label(const HarnessKind& harness);

}  // namespace nolm::harness
