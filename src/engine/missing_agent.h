#pragma once
// The refusal of a new session whose agent program is not installed.

#include <string>

#include "records/harness_kind.h"

namespace nolm::engine {

// "{label} isn't installed. {hint}, then send again.": the label, or the id
// of a harness outside the six, and its install hint.
std::string missing_agent_text(const records::HarnessKind& chosen);

}  // namespace nolm::engine
