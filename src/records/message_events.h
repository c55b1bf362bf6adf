#pragma once
// Messages of a session: one put into it, and the agent's finished text and
// reasoning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "records/delta_events.h"
#include "records/issue_ref.h"

namespace nolm::records {

// Who sent a message into a session when the user did not.
struct MessageSender {
  std::string session_id;
  std::string title;
  std::optional<std::string> machine;
  std::optional<std::string> bot_id;
  std::optional<bool> routine;
  std::optional<std::string> chain;   // the exchange between bots it belongs to
  std::optional<uint32_t> hop;        // how deep that exchange is
  std::optional<bool> ask;            // the sender waits for an answer
  std::optional<bool> reply;          // the answer to this session's own ask
  std::optional<std::string> report;  // carried unchanged
  // In memory only (never written): the id under which the asking machine
  // collects the answer to a remote ask.
  std::optional<std::string> ask_id;

  friend bool operator==(const MessageSender&, const MessageSender&) = default;
};
NOLM_JSON_RECORD(MessageSender, "MessageSender", field("sessionId", &MessageSender::session_id),
                 field("title", &MessageSender::title),
                 field("machine", &MessageSender::machine, kDefault),
                 field("botId", &MessageSender::bot_id, kDefault | kOmitNone),
                 field("routine", &MessageSender::routine, kDefault | kOmitNone),
                 field("chain", &MessageSender::chain, kDefault | kOmitNone),
                 field("hop", &MessageSender::hop, kDefault | kOmitNone),
                 field("ask", &MessageSender::ask, kDefault | kOmitNone),
                 field("reply", &MessageSender::reply, kDefault | kOmitNone),
                 field("report", &MessageSender::report, kDefault | kOmitNone))

// One image of a message or a tool result.
struct ImageRef {
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> mime_type;

  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};
NOLM_JSON_RECORD(ImageRef, "ImageRef", field("path", &ImageRef::path), field("url", &ImageRef::url),
                 field("mimeType", &ImageRef::mime_type))

struct UserMessage {
  std::string text;
  std::vector<ImageRef> images;
  std::vector<IssueRef> issues;
  std::optional<std::string> baseline;  // git revision later changes are compared with
  bool queued = false;                  // waited in the queue for a running turn
  std::optional<MessageSender> from;
  std::optional<std::string> cwd;
  bool kickoff = false;  // sent by the program itself

  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
NOLM_JSON_RECORD(UserMessage, "UserMessage", field("text", &UserMessage::text),
                 field("images", &UserMessage::images, kDefault),
                 field("issues", &UserMessage::issues, kDefault),
                 field("baseline", &UserMessage::baseline, kDefault),
                 field("queued", &UserMessage::queued, kDefault),
                 field("from", &UserMessage::from, kDefault),
                 field("cwd", &UserMessage::cwd, kDefault),
                 field("kickoff", &UserMessage::kickoff, kDefault | kOmitFalse))

struct AssistantText {
  std::optional<BlockRef> block;
  std::string text;

  friend bool operator==(const AssistantText&, const AssistantText&) = default;
};
NOLM_JSON_RECORD(AssistantText, "AssistantText", field("block", &AssistantText::block),
                 field("text", &AssistantText::text))

struct Reasoning {
  std::optional<BlockRef> block;
  std::string text;
  bool encrypted = false;

  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
NOLM_JSON_RECORD(Reasoning, "Reasoning", field("block", &Reasoning::block),
                 field("text", &Reasoning::text),
                 field("encrypted", &Reasoning::encrypted, kDefault))

}  // namespace nolm::records
