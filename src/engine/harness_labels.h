#pragma once
// The name each harness goes by in the engine's messages.

#include <string>

#include "records/harness_kind.h"

namespace nolm::engine {

// "Claude Code", "Codex", "pi", "fx", "Grok Build", "OpenCode", or the
// stored id of a harness this version does not know.
std::string harness_label(const records::HarnessKind& harness);

}  // namespace nolm::engine
