#pragma once
// Where in a session's events its agent program was switched, and away from
// which program.

#include <cstddef>
#include <span>
#include <vector>

#include "records/agent_event.h"
#include "records/harness_kind.h"

namespace nolm::store {

struct AgentSwitch {
  size_t position;  // index in the events given, from 0
  records::HarnessKind from;
};

// One entry per "agent_switched" event, in event order.
std::vector<AgentSwitch> collect_agent_switches(std::span<const records::AgentEvent> events);

}  // namespace nolm::store
