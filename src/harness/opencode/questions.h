#pragma once
// OpenCode's "elicitation/create" forms as question cards: each property of
// the form's schema becomes a question, and the user's answers are worded
// back as the form's content through the answer map kept with the card.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/permission_events.h"

namespace nolm::opencode {

struct QuestionForm {
  std::vector<records::Question> questions;
  // By question text: {"key", "values" (label -> const), "multi", "custom"}.
  nlohmann::json answer_map;
};

// None when the card cannot draw the form.
std::optional<QuestionForm> questions_from_form(const nlohmann::json& params);

// {"action":"accept","content":{...}} for the answers by question text.
nlohmann::json opencode_questions_reply(const nlohmann::json& answer_map,
                                        const std::map<std::string, std::string>& answers);

}  // namespace nolm::opencode
