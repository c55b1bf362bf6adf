#include "harness/claude_code/records.h"

namespace nolm::claude_code {

Result<ClaudeCodeEvent> read_claude_event(std::string_view line) {
  auto event = json::from_str<ClaudeCodeEvent>(line);
  if (!event) return std::unexpected(event.error().to_string());
  return std::move(*event);
}

std::optional<std::string_view> unmodelled_kind(const ClaudeCodeEvent& event) {
  if (const auto* sys = std::get_if<SystemEvent>(&event)) {
    if (std::holds_alternative<sys::Unrecognized>(*sys)) return "unmodeled system subtype";
    return std::nullopt;
  }
  if (const auto* res = std::get_if<ResultEvent>(&event)) {
    if (std::holds_alternative<result::Unrecognized>(*res)) return "unmodeled result subtype";
    return std::nullopt;
  }
  if (std::holds_alternative<line::Unrecognized>(event)) return "unmodeled line type";
  return std::nullopt;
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
    auto read = json::from_json<std::vector<AskQuestion>>(input[0]);
    if (!read) return std::nullopt;
    return AskUserQuestionInput{std::move(*read)};
  }
  return std::nullopt;
}

}  // namespace nolm::claude_code
