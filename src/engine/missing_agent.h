#pragma once
// The refusal of a new session whose agent program is not installed: the
// install hint, and the agents that are installed with the way the one who
// asked picks another.

#include <string>
#include <vector>

#include "records/harness_kind.h"

namespace nolm::engine {

// How whoever starts the session names its agent: the page's and the bot
// editor's model picker, the client's --harness flag, or a draft, whose
// agent was fixed when `nolm draft new` saved it.
enum class AgentChoice { picker, flag, draft };

// "{label} isn't installed. {hint}, then send again." and, when `installed`
// names other agents, " {them} is (are) installed here: " and the way to
// pick one. `installed` is in the fixed agent order.
std::string missing_agent_text(const records::HarnessKind& chosen,
                               const std::vector<records::HarnessKind>& installed,
                               AgentChoice choice);

}  // namespace nolm::engine
