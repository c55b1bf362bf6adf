/*
 * Builds and emits the visible part of a session's message queue, and takes the newest visible
 * message back out of it. Both work on the shared queue under its lock, and a removal also goes to
 * the copy on disk before the change is announced.
 */
#include "engine/queue.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "engine/live_sessions.h"
#include "engine/queue_copy.h"
#include "events/event_sink.h"
#include "store/secret_masking.h"

namespace nolm::engine {

bool is_visible(const QueuedMessage& message) { return !message.from && !message.hidden; }

nlohmann::json queue_changed_value(const std::string& session_id,
                                   const std::vector<QueuedMessage>& items) {
  auto queued = nlohmann::json::array();
  for (const auto& message : items) {
    if (!is_visible(message)) continue;
    // Shown, so masked like everything else the interfaces get.
    QueuedMessage shown = message;
    // Masking works on a copy, so the queued message keeps its real text.
    shown.text = store::mask_secret_values(shown.text).text;
    queued.push_back(json::to_json(shown));
  }
  return {{"sessionId", session_id}, {"queued", std::move(queued)}};
}

asio::awaitable<void> queue_changed(std::string session_id, QueueCell queue,
                                    events::EventSink& sink) {
  auto guard = co_await queue->lock.lock();
  nlohmann::json value;
  try {
    value = queue_changed_value(session_id, queue->items);
  } catch (const std::exception& e) {
    log_line(std::string("[queue emit err] ") + log_safe(e.what()));
    co_return;
  }
  sink.emit("queue_changed", value);
}

asio::awaitable<std::optional<QueuedMessage>> take_back_last_visible(RunningAgent& agent,
                                                                     events::EventSink& sink) {
  const std::string session_id = agent.session_id;
  QueueCell queue = agent.queue;
  std::optional<QueuedMessage> taken;
  {
    // The lock is released at the end of this block, because queue_changed below takes the same
    // lock.
    auto guard = co_await queue->lock.lock();
    auto& items = queue->items;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!is_visible(*it)) continue;
      taken = std::move(*it);
      // Turns the reverse iterator into a forward one at the same element: with [A, B, hidden C]
      // the search stops at B, and next(it).base() points at index 1, which is B.
      items.erase(std::next(it).base());
      break;
    }
  }
  if (!taken) co_return taken;
  co_await drop_queued_copy(session_id, taken->id);
  co_await queue_changed(session_id, queue, sink);
  co_return taken;
}

}  // namespace nolm::engine
