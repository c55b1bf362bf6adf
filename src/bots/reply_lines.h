#pragma once
// A narrow view of a session log's lines for reading what a session said
// back: the messages that came in (with the two keys of their sender that
// matter), the agent's text and how its turns ended. Any other event type
// does not read, which is how the readers skip it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace nolm::bots {

struct ReplySender {
  std::string session_id;
  std::optional<std::string> bot_id;  // set when the sender is a bot's chat
  friend bool operator==(const ReplySender&, const ReplySender&) = default;
};
NOLM_JSON_RECORD(ReplySender, "ReplySender", field("sessionId", &ReplySender::session_id),
                 field("botId", &ReplySender::bot_id))

struct ReplyUserMessage {
  std::string text;
  std::optional<ReplySender> from;  // none: the user's own
  friend bool operator==(const ReplyUserMessage&, const ReplyUserMessage&) = default;
};
NOLM_JSON_RECORD(ReplyUserMessage, "ReplyUserMessage", field("text", &ReplyUserMessage::text),
                 field("from", &ReplyUserMessage::from))

struct ReplyAssistantText {
  std::string text;
  friend bool operator==(const ReplyAssistantText&, const ReplyAssistantText&) = default;
};
NOLM_JSON_RECORD(ReplyAssistantText, "ReplyAssistantText", field("text", &ReplyAssistantText::text))

struct ReplyTurnCompleted {
  std::string status;
  std::optional<std::string> final_text;
  friend bool operator==(const ReplyTurnCompleted&, const ReplyTurnCompleted&) = default;
};
NOLM_JSON_RECORD(ReplyTurnCompleted, "ReplyTurnCompleted",
                 field("status", &ReplyTurnCompleted::status),
                 field("finalText", &ReplyTurnCompleted::final_text))

using ReplyPayload = std::variant<ReplyUserMessage, ReplyAssistantText, ReplyTurnCompleted>;
NOLM_JSON_UNION(ReplyPayload,
                (UnionDesc<ReplyPayload, 3>{
                    .name = "ReplyPayload",
                    .tag_key = "type",
                    .tags = {"user_message", "assistant_text", "turn_completed"},
                    .variant_names = {"UserMessage", "AssistantText", "TurnCompleted"}}))

struct Line {
  std::optional<nlohmann::json> subagent;  // null reads as none
  ReplyPayload payload;
  friend bool operator==(const Line&, const Line&) = default;
};
NOLM_JSON_RECORD(Line, "Line", field("subagent", &Line::subagent), field("payload", &Line::payload))

// Whether the line, as the log writer writes it, carries one of the three
// types; only such lines are worth parsing.
bool has_reply_type(std::string_view line);
// The payload of a line of the view that is no subagent's; none otherwise.
std::optional<ReplyPayload> parse_chat_line(std::string_view line);

// The text of a passed message after its bracketed header, when it has one.
std::string_view after_header(std::string_view text);
bool is_stall_nudge(std::string_view text);

// One line of a turn's reply: appends visible agent text to `texts` and
// answers whether the reply goes on. A turn's end stops it (dropping the
// last text when a turn that failed repeats it as its final text); a message
// stops it, except a passed message from a session that is no bot's chat
// (and no stall nudge) while nothing is collected yet.
bool collect_turn_text(const std::optional<ReplyPayload>& payload, std::vector<std::string>& texts);

}  // namespace nolm::bots
