/*
 * Screens and decodes log lines and folds them, one by one, into the texts of a reply. What
 * parse_chat_line returns goes to collect_turn_text, whose caller keeps the vector between lines
 * and stops at the first false.
 */
#include "bots/reply_lines.h"

#include "base/visible_text.h"

namespace nolm::bots {

bool has_reply_type(std::string_view line) {
  for (std::string_view marker :
       {R"("type":"user_message")", R"("type":"assistant_text")", R"("type":"turn_completed")"}) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<ReplyPayload> parse_chat_line(std::string_view line) {
  if (!has_reply_type(line)) return std::nullopt;
  // The marker may also sit in a nested object, so the substring test only spares needless
  // parsing; the decoded record decides.
  auto read = json::from_str<Line>(line);
  if (!read || read->subagent) return std::nullopt;
  return std::move(read->payload);
}

std::string_view after_header(std::string_view text) {
  const size_t end = text.find("]\n\n");
  return end == std::string_view::npos ? text : text.substr(end + 3);
}

bool is_stall_nudge(std::string_view text) {
  return after_header(text).starts_with("Stall nudge:");
}

bool collect_turn_text(const std::optional<ReplyPayload>& payload,
                       std::vector<std::string>& texts) {
  // A line without a payload neither adds text nor ends the reply.
  if (!payload) return true;
  if (const auto* said = std::get_if<ReplyAssistantText>(&*payload)) {
    if (has_visible_text(said->text)) texts.push_back(said->text);
    return true;
  }
  if (const auto* ended = std::get_if<ReplyTurnCompleted>(&*payload)) {
    // The empty() test must come before back(), which is undefined on an empty vector.
    if (ended->status == "error" && ended->final_text && !texts.empty() &&
        texts.back() == *ended->final_text)
      texts.pop_back();
    return false;
  }
  const auto& message = std::get<ReplyUserMessage>(*payload);
  return texts.empty() && message.from && !message.from->bot_id && !is_stall_nudge(message.text);
}

}  // namespace nolm::bots
