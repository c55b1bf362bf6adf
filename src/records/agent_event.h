#pragma once
// The envelope of everything an agent does in a session: which session and
// harness, its place in the session's sequence, when, in which turn and for
// which subagent, around the payload. One compact line of a session's log,
// or a value pushed with the interface event "agent_event".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "records/agent_event_payload.h"
#include "records/harness_kind.h"

namespace nolm::records {

struct Subagent {
  std::string id;
  std::optional<std::string> label;

  friend bool operator==(const Subagent&, const Subagent&) = default;
};
NOLM_JSON_RECORD(Subagent, "Subagent", field("id", &Subagent::id), field("label", &Subagent::label))

struct AgentEvent {
  std::string id;  // UUID v7, lower-case hyphenated
  std::string session_id;
  HarnessKind harness;
  uint64_t seq = 0;  // assigned by the session engine when recorded
  std::string ts;    // RFC 3339 UTC with milliseconds; not checked on read
  std::optional<std::string> turn_id;
  std::optional<Subagent> subagent;
  AgentEventPayload payload;

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};
NOLM_JSON_RECORD(AgentEvent, "AgentEvent", field("id", &AgentEvent::id),
                 field("sessionId", &AgentEvent::session_id),
                 field("harness", &AgentEvent::harness), field("seq", &AgentEvent::seq),
                 field("ts", &AgentEvent::ts), field("turnId", &AgentEvent::turn_id),
                 field("subagent", &AgentEvent::subagent), field("payload", &AgentEvent::payload))

// A new event with a fresh UUID v7 id and the current time.
AgentEvent new_agent_event(std::string session_id, HarnessKind harness, uint64_t seq,
                           std::optional<std::string> turn_id, std::optional<Subagent> subagent,
                           AgentEventPayload payload);

// One event from a whole text such as a log line; only white space may
// follow it.
Result<AgentEvent> read_agent_event(std::string_view text);
// Compact text without a line feed (strings escape theirs), keys in order.
std::string write_agent_event(const AgentEvent& event);
// The pushed form: the same keys and values, objects sorted by key.
nlohmann::json agent_event_to_value(const AgentEvent& event);

}  // namespace nolm::records
