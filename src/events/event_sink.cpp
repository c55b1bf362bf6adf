#include "events/event_sink.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace nolm::events {

struct EventSink::State {
  std::mutex mutex;  // guards `captures` and every capture's events
  std::vector<EventCapture*> captures;
};

EventSink::EventSink() : state_(std::make_unique<State>()) {}
EventSink::~EventSink() = default;

EventSink& EventSink::global() {
  static auto* sink = new EventSink();
  return *sink;
}

void EventSink::emit(std::string_view name, const nlohmann::json& payload) noexcept {
  try {
    std::lock_guard lock(state_->mutex);
    if (state_->captures.empty()) return;
    // Invalid UTF-8 is replaced rather than thrown: the sink must not fail.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (EventCapture* capture : state_->captures) {
      capture->events_.push_back(EmittedEvent{std::string(name), text});
    }
  } catch (const std::exception& e) {
    log_line(std::string("[events err] ") + e.what());
  } catch (...) {
    log_line("[events err] emit failed");
  }
}

EventCapture::EventCapture(EventSink& sink) : sink_(sink) {
  std::lock_guard lock(sink_.state_->mutex);
  sink_.state_->captures.push_back(this);
}

EventCapture::~EventCapture() {
  std::lock_guard lock(sink_.state_->mutex);
  auto& all = sink_.state_->captures;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

std::vector<EmittedEvent> EventCapture::events() const {
  std::lock_guard lock(sink_.state_->mutex);
  return events_;
}

}  // namespace nolm::events
