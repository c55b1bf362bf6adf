/*
 * Walks the events once, noting the index and the program left at each switch; without switches
 * the list is empty.
 */
#include "store/agent_switches.h"

#include <variant>

namespace nolm::store {

std::vector<AgentSwitch> collect_agent_switches(std::span<const records::AgentEvent> events) {
  std::vector<AgentSwitch> switches;
  for (size_t i = 0; i < events.size(); ++i) {
    if (const auto* s = std::get_if<records::AgentSwitched>(&events[i].payload)) {
      switches.push_back(AgentSwitch{i, s->from});
    }
  }
  return switches;
}

}  // namespace nolm::store
