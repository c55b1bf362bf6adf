#pragma once
// Messages that wait in a running session's queue for the end of its turn.
// The queue lives beside the running agent, in memory only. A message is
// visible when it has no sender and is not hidden; only visible messages are
// shown and can be taken back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/sent_from.h"
#include "json/codec.h"
#include "records/issue_ref.h"
#include "records/message_events.h"
#include "runtime/async_mutex.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::engine {

namespace asio = boost::asio;

struct RunningAgent;

struct QueuedMessage {
  std::string id;  // UUID v7
  std::string session_id;
  std::string text;
  std::vector<std::string> attachment_paths;
  std::optional<records::MessageSender> from;
  std::vector<records::IssueRef> issues;
  bool hidden = false;                // the session's kickoff text
  std::optional<SentFrom> sent_from;  // never written
  // Its user_message is in the log already: a message whose sending failed
  // goes back to the queue with this set, so a later send does not record it
  // a second time. Never written.
  bool recorded = false;

  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};
NOLM_JSON_RECORD(QueuedMessage, "QueuedMessage", field("id", &QueuedMessage::id),
                 field("sessionId", &QueuedMessage::session_id),
                 field("text", &QueuedMessage::text),
                 field("attachmentPaths", &QueuedMessage::attachment_paths),
                 field("from", &QueuedMessage::from), field("issues", &QueuedMessage::issues),
                 field("hidden", &QueuedMessage::hidden, kDefault | kOmitFalse))

bool is_visible(const QueuedMessage& message);

struct MessageQueue {
  runtime::AsyncMutex lock;
  std::vector<QueuedMessage> items;  // guarded by lock, in arrival order
  // The agent's output has ended and its queue was logged as unsent; a
  // message arriving later is logged the same way. Guarded by lock.
  bool closed = false;
};
using QueueCell = std::shared_ptr<MessageQueue>;

// {"queued": the visible messages, "sessionId"} as a generic value.
nlohmann::json queue_changed_value(const std::string& session_id,
                                   const std::vector<QueuedMessage>& items);
// Emits "queue_changed" under the queue lock.
asio::awaitable<void> queue_changed(std::string session_id, QueueCell queue,
                                    events::EventSink& sink);
// Removes the last visible message and emits "queue_changed"; none (and no
// event) when no message is visible.
asio::awaitable<std::optional<QueuedMessage>> take_back_last_visible(RunningAgent& agent,
                                                                     events::EventSink& sink);

}  // namespace nolm::engine
