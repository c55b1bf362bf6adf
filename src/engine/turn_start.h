#pragma once
// The one road by which a message becomes agent input: attachments become
// lines and stored image copies, bot notes and the sent-from line are added,
// the message is recorded as a user_message, and the input goes to the
// agent in its harness's form. The caller owns the turn state.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "attachments/attachments.h"
#include "base/fault.h"
#include "base/result.h"
#include "engine/live_sessions.h"
#include "engine/sent_from.h"
#include "records/issue_ref.h"
#include "records/message_events.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

struct TurnMessage {
  std::string text;
  std::vector<std::string> attachments;
  std::vector<records::IssueRef> issues;
  std::optional<std::string> baseline;
  std::optional<records::MessageSender> from;
  std::optional<SentFrom> sent_from;
  // Its user_message is in the log already (a message retried from the
  // queue): it is sent without being recorded again.
  bool recorded = false;
};

// What start_turn acts on: the running agent's harness, session, link and
// counter, borrowed for the call.
struct TurnTarget {
  HarnessKind harness;
  std::string session_id;
  const AgentLink* link = nullptr;
  SharedCounter next_seq;
};
TurnTarget turn_target(const RunningAgent& agent);

struct TurnFlags {
  bool queued = false;
  bool steer = false;
  bool deliver = true;
};

struct TurnInput {
  std::string agent_text;
  bool turn_started = true;
};

// Set by start_turn once the user_message is in the log, also when it fails
// later; and when it failed because a request to the agent did (no answer
// in time, the agent exited first, or an error answer), which the steering
// path reports in the session instead of refusing the message.
struct TurnProgress {
  bool recorded = false;
  bool request_failed = false;
};

// A message's attachments are prepared by the attachments area.
using attachments::AttachedImage;
using attachments::base64_encode;
using attachments::kMaxImageBytes;
using attachments::prepare_attachments;
using attachments::PreparedAttachments;

// A failure keeps its own message apart from its causes: a queued message
// that could not be sent is shown with the message alone.
asio::awaitable<FaultResult<TurnInput>> start_turn(TurnTarget target, TurnMessage message,
                                                   TurnFlags flags, events::EventSink& sink,
                                                   TurnProgress& progress);

// The least prompt sends of OpenCode and fx: a JSON-RPC "session/prompt"
// request written without waiting for its answer.
asio::awaitable<FaultResult<>> send_prompt(const PromptLink& link, std::string text,
                                           std::vector<AttachedImage> images);

}  // namespace nolm::engine
