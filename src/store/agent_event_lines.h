#pragma once
// The line form of an agent event (its compact JSON and one line feed) and
// lists of events as one JSON array.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/agent_event.h"

namespace nolm::store {

// write_agent_event followed by exactly one line feed.
std::string agent_event_line(const records::AgentEvent& event);

// "[" then each event's compact JSON separated by "," then "]".
std::string serialize_agent_events(const std::vector<records::AgentEvent>& events);

// Such an array; the first element that does not read fails the whole list.
Result<std::vector<records::AgentEvent>> read_agent_events(std::string_view text);

}  // namespace nolm::store
