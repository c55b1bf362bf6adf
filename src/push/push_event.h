#pragma once
// The session engine's hand-over of an agent event to the phones: the
// recorded (masked) payload and, for a finished turn, its final text. Never
// fails and never waits; the delivery runs on its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/agent_event_payload.h"

namespace nolm::push {

void push_agent_event(std::string_view session_id, const records::AgentEventPayload& payload,
                      std::optional<std::string_view> final_text) noexcept;

// Every hand-over, pushed or not, once a test has asked for them (the newest
// few thousand are kept); the program itself keeps none, and so takes no lock.
struct PushedEvent {
  std::string session_id;
  std::string payload_type;  // the payload's "type"
  std::optional<std::string> final_text;
};
void keep_pushes_for_tests();
std::vector<PushedEvent> pushed_events_for_tests();

}  // namespace nolm::push
