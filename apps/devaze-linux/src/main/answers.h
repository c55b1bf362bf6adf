#pragma once
// Answering the request card in front: the answer being made (for the
// request it was made for), what the user's choices become (the "answers"
// object of a question set), and the label shown after a permission
// decision.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "input/text_input.h"
#include "json/value.h"
#include "server/records.h"

namespace nolm::devaze {

// The card's marks by question, the question shown, its own text boxes
// with the one open, and the permission's details shown.
struct AnswerState {
  std::string request_id;
  std::vector<std::vector<std::string>> ask_answers;  // by question
  // One answer box per question ("Something else…").
  std::vector<std::shared_ptr<TextInput>> ask_inputs;
  size_t ask_page = 0;
  bool free_text_open = false;
  bool show_command = false;
  // An answer to this entry is out. Made afresh with the state, so the next
  // entry shown takes answers even while this one's is still in flight.
  bool answer_busy = false;
};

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
