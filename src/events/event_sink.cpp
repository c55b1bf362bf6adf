/*
 * Fans each event out to the captures on its sink and, for the process-wide sink, to a delivery
 * function. Clones and captures share one state object, so it lives until the last of them is
 * gone. An emit first appends to the captures under the state's mutex and then calls the delivery
 * with no lock held, so a delivery may itself emit or be replaced meanwhile. Exceptions on the way
 * are logged and go no further.
 */
#include "events/event_sink.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "events/event_delivery.h"

namespace nolm::events {

struct EventSink::State {
  std::mutex mutex;  // guards `captures` and every capture's events
  std::vector<EventCapture*> captures;
  bool global = false;  // the process-wide sink's, set before any use
};

EventSink::EventSink() : state_(std::make_shared<State>()) {}
EventSink::EventSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Leaves the source without a state; the emits and is_global check for that, but clone and
// EventCapture do not, so neither may be given a moved-from sink to work with.
EventSink::EventSink(EventSink&&) noexcept = default;
EventSink::~EventSink() = default;

EventSink& EventSink::global() {
  static auto* sink = [] {
    auto* made = new EventSink();
    // Set inside the static's initialiser, so no other thread can get the sink before the flag is
    // in place.
    made->state_->global = true;
    return made;
  }();
  return *sink;
}

EventSink EventSink::clone() const { return EventSink(state_); }

bool EventSink::is_global() const noexcept { return state_ && state_->global; }

namespace {

std::mutex delivery_mutex;
std::shared_ptr<const Delivery> global_delivery;  // guarded by delivery_mutex
// Kept beside the pointer so that heard() can answer without taking the mutex.
std::atomic<bool> delivering{false};              // global_delivery is set
// Counted across all sinks, so heard() may say yes for a sink that has no capture of its own.
std::atomic<size_t> live_captures{0};             // on any sink

std::shared_ptr<const TextDelivery> global_text_delivery;  // guarded by delivery_mutex

// Hands out shared ownership: a delivery replaced during a call stays alive until that call
// returns.
std::shared_ptr<const Delivery> delivery_of(const EventSink* sink) {
  if (!sink->is_global()) return nullptr;
  std::lock_guard lock(delivery_mutex);
  return global_delivery;
}

std::shared_ptr<const TextDelivery> text_delivery_of(const EventSink* sink) {
  if (!sink->is_global()) return nullptr;
  std::lock_guard lock(delivery_mutex);
  return global_text_delivery;
}

}  // namespace

void deliver_global_events_to(Delivery delivery) {
  auto shared = delivery ? std::make_shared<const Delivery>(std::move(delivery)) : nullptr;
  std::lock_guard lock(delivery_mutex);
  delivering.store(shared != nullptr);
  global_delivery = std::move(shared);
}

void deliver_global_texts_to(TextDelivery delivery) {
  auto shared = delivery ? std::make_shared<const TextDelivery>(std::move(delivery)) : nullptr;
  std::lock_guard lock(delivery_mutex);
  global_text_delivery = std::move(shared);
}

bool heard(const EventSink& sink) noexcept {
  return live_captures.load() > 0 || (sink.is_global() && delivering.load());
}

void EventSink::emit(std::string_view name, const nlohmann::json& payload) noexcept {
  if (!state_) return;  // moved from
  try {
    auto delivery = delivery_of(this);
    {
      std::lock_guard lock(state_->mutex);
      // The payload is turned into text only when a capture will store it, and once for all of
      // them.
      if (!state_->captures.empty()) {
        // Invalid UTF-8 is replaced rather than thrown: the sink must not fail.
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (EventCapture* capture : state_->captures) {
          capture->events_.push_back(EmittedEvent{std::string(name), text});
        }
      }
    }
    if (delivery) (*delivery)(name, payload);
  } catch (const std::exception& e) {
    log_line(std::string("[events err] ") + log_safe(e.what()));
  } catch (...) {
    log_line("[events err] emit failed");
  }
}

void EventSink::emit_text(std::string_view name, std::string payload) noexcept {
  if (!state_) return;  // moved from
  try {
    {
      std::lock_guard lock(state_->mutex);
      for (EventCapture* capture : state_->captures) {
        capture->events_.push_back(EmittedEvent{std::string(name), payload});
      }
    }
    // The text delivery wins when set, and the text is then never parsed. On the other path, text
    // that is not valid JSON reaches the delivery as nlohmann's discarded value, since parse is
    // told not to throw.
    if (auto text = text_delivery_of(this)) {
      (*text)(name, payload);
    } else if (auto delivery = delivery_of(this)) {
      (*delivery)(name, nlohmann::json::parse(payload, nullptr, false));
    }
  } catch (const std::exception& e) {
    log_line(std::string("[events err] ") + log_safe(e.what()));
  } catch (...) {
    log_line("[events err] emit failed");
  }
}

EventCapture::EventCapture(EventSink& sink) : state_(sink.state_) {
  std::lock_guard lock(state_->mutex);
  state_->captures.push_back(this);
  live_captures.fetch_add(1);
}

// Unregisters under the mutex that emits hold while they append, so no emit can write to a capture
// that is going away.
EventCapture::~EventCapture() {
  std::lock_guard lock(state_->mutex);
  auto& all = state_->captures;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  live_captures.fetch_sub(1);
}

// Copies under the lock, so the caller's list stays as it is while further events arrive.
std::vector<EmittedEvent> EventCapture::events() const {
  std::lock_guard lock(state_->mutex);
  return events_;
}

}  // namespace nolm::events
