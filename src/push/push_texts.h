#pragma once
// What a phone is told about an agent event: the push payload (kind, one
// line of body text, and what lets the phone answer a permission or a
// question), built from the masked event and text.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/agent_event_payload.h"

namespace nolm::push {

// The first non-blank line, without Markdown's leading marks, links,
// emphasis and code ticks, cut to 200 characters with "…".
std::string push_body_text(std::string_view text);

// {"text", "options", "freeText"} of a question.
nlohmann::json question_card(const records::Question& question);

// The payload for the event, or none when it is not worth a push.
std::optional<nlohmann::json> push_payload(const records::AgentEventPayload& payload,
                                           std::optional<std::string_view> final_text);

}  // namespace nolm::push
