#pragma once
// Where the process-wide sink's events go besides its captures: the
// headless server sets its event feed here at start.

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nolm::events {

// Called for every later event of EventSink::global(), outside the sink's
// lock; it must not throw. An empty function stops the delivery.
using Delivery = std::function<void(std::string_view name, const nlohmann::json& payload)>;
void deliver_global_events_to(Delivery delivery);
// Where events emitted as text go, their payload as written; an empty
// function sends them to the delivery above instead.
using TextDelivery = std::function<void(std::string_view name, const std::string& payload)>;
void deliver_global_texts_to(TextDelivery delivery);

class EventSink;
// Whether an emit on the sink now may reach anyone (a capture on any sink,
// or the delivery), so a caller can skip building a payload no one reads.
bool heard(const EventSink& sink) noexcept;

}  // namespace nolm::events
