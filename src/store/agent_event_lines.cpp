/*
 * Turns agent events into text, one line each or all in one JSON array, and reads such an array
 * back.
 */
#include "store/agent_event_lines.h"

#include "json/codec.h"

namespace nolm::store {

std::string agent_event_line(const records::AgentEvent& event) {
  std::string line = records::write_agent_event(event);
  line += '\n';
  return line;
}

std::string serialize_agent_events(const std::vector<records::AgentEvent>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives "[]".
    if (i) out += ',';
    out += records::write_agent_event(events[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<records::AgentEvent>> read_agent_events(std::string_view text) {
  auto events = json::from_str<std::vector<records::AgentEvent>>(text);
  if (!events) return std::unexpected(events.error().to_string());
  return std::move(*events);
}

}  // namespace nolm::store
