/*
 * Connects the records to the shared JSON codec: reading a stdout line, writing a permission
 * update and reading the question tool's input in either of its two shapes.
 */
#include "harness/claude_code/records.h"

namespace nolm::claude_code {

Result<ClaudeCodeEvent> read_claude_event(std::string_view line) {
  auto event = json::from_str<ClaudeCodeEvent>(line);
  if (!event) return std::unexpected(event.error().to_string());
  return std::move(*event);
}

std::string permission_update_text(const PermissionUpdate& update) {
  return json::to_string(update);
}

std::optional<AskUserQuestionInput> read_ask_user_question(const nlohmann::json& input) {
  if (input.is_object()) {
    auto read = json::from_json<AskUserQuestionInput>(input);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  // The array form holds the questions list as its one element.
  if (input.is_array() && input.size() == 1) {
    // The element is the list itself: [[q1, q2]] reads as two questions, and an empty or longer
    // outer array as none.
    auto read = json::from_json<std::vector<AskQuestion>>(input[0]);
    if (!read) return std::nullopt;
    return AskUserQuestionInput{std::move(*read)};
  }
  return std::nullopt;
}

}  // namespace nolm::claude_code
