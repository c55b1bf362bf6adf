#pragma once
// What the user's choices on a card become: the "answers" object of a
// question set and the label shown after a permission decision.

#include <memory>
#include <string>
#include <vector>

#include "json/value.h"
#include "server/records.h"

namespace nolm::devaze {

// By question text: a multiple choice's marked labels (in option order)
// then its own counted text; a single choice's counted own text in place of
// its mark; values joined with ", "; unanswered questions left out. Own
// text counts only when trimmed it is not empty and the question allows it.
json::Value build_answers(const std::vector<Question>& questions,
                          const std::vector<std::vector<std::string>>& marked,
                          const std::vector<std::string>& own_texts);

// "Always allowed", "Allowed once" or "Denied", by kind then behaviour.
std::string decision_label(const PermissionOption& option);

}  // namespace nolm::devaze
