#pragma once
// The sink of interface events: an event name and its payload, already a
// JSON value. A sink hands each event to the captures that watch it (tests);
// the process-wide one also to its delivery (event_delivery.h), which the
// headless server points at its event feed. Emit never fails its caller.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nolm::events {

// One emitted event, its payload as compact JSON text (keys as the value
// held them, so byte order for values built in memory).
struct EmittedEvent {
  std::string name;
  std::string payload;
};

class EventCapture;

class EventSink {
 public:
  EventSink();
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  EventSink(EventSink&&) noexcept;

  // The process-wide sink, built on first use and never destroyed.
  static EventSink& global();

  // A new reference to this sink, for work that outlives the call that was
  // given it (a watcher that reports later): its events reach the same
  // captures and delivery, also once this one is gone.
  EventSink clone() const;

  void emit(std::string_view name, const nlohmann::json& payload) noexcept;
  // An event whose payload is already written as compact JSON, keeping the
  // key order it was written in (a value would put its keys in byte order).
  // It goes to the text delivery when one is set, else to the delivery as
  // the value the text reads as.
  void emit_text(std::string_view name, std::string payload) noexcept;

  // The process-wide sink or a clone of it: its events also go to the
  // delivery.
  bool is_global() const noexcept;

 private:
  friend class EventCapture;
  struct State;
  explicit EventSink(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Records every event emitted on a sink while it lives.
class EventCapture {
 public:
  explicit EventCapture(EventSink& sink = EventSink::global());
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<EmittedEvent> events() const;

 private:
  friend class EventSink;
  std::shared_ptr<EventSink::State> state_;
  std::vector<EmittedEvent> events_;  // guarded by the sink's mutex
};

}  // namespace nolm::events
