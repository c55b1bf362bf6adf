#include "records/agent_event.h"

#include "base/time.h"
#include "base/uuid.h"

namespace nolm::records {

AgentEvent new_agent_event(std::string session_id, HarnessKind harness, uint64_t seq,
                           std::optional<std::string> turn_id, std::optional<Subagent> subagent,
                           AgentEventPayload payload) {
  AgentEvent event;
  event.id = to_string(new_uuid_v7());
  event.session_id = std::move(session_id);
  event.harness = std::move(harness);
  event.seq = seq;
  event.ts = now_rfc3339();
  event.turn_id = std::move(turn_id);
  event.subagent = std::move(subagent);
  event.payload = std::move(payload);
  return event;
}

Result<AgentEvent> read_agent_event(std::string_view text) {
  // Read in place and returned as the one named value, so that it is never
  // moved: a move of the event costs a visit of its payload.
  Result<AgentEvent> event{std::in_place};
  if (auto st = json::read_text_into(text, *event); !st)
    event = std::unexpected(st.error().to_string());
  return event;
}

std::string write_agent_event(const AgentEvent& event) { return json::to_string(event); }

nlohmann::json agent_event_to_value(const AgentEvent& event) { return json::to_json(event); }

Result<AgentEventPayload> read_agent_event_payload(std::string_view text) {
  auto read = json::from_str<AgentEventPayload>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

std::string write_agent_event_payload(const AgentEventPayload& payload) {
  return json::to_string(payload);
}

}  // namespace nolm::records
