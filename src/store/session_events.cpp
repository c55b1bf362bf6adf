/*
 * Converts session payloads to JSON and sends them to an event sink under fixed names. Each
 * emitter pairs its converter with an event name and a log prefix, and emit_converted decides
 * between sending and logging. A conversion error travels as a Result, since to_value turns the
 * exception into its text.
 */
#include "store/session_events.h"

#include <exception>

#include "base/log.h"
#include "events/event_sink.h"

namespace nolm::store {

namespace {

template <class T>
Result<nlohmann::json> to_value(const T& payload) {
  // Only exceptions derived from std::exception become an error; others pass through to the
  // caller.
  try {
    return json::to_json(payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

Result<nlohmann::json> session_status_to_value(const SessionStatusPayload& payload) {
  return to_value(payload);
}
Result<nlohmann::json> session_title_to_value(const SessionTitlePayload& payload) {
  return to_value(payload);
}
Result<nlohmann::json> issues_changed_to_value(const IssuesChangedPayload& payload) {
  return to_value(payload);
}
Result<nlohmann::json> session_deleted_to_value(const SessionDeletedPayload& payload) {
  return to_value(payload);
}

void emit_converted(events::EventSink& sink, std::string_view name, Result<nlohmann::json> value,
                    std::string_view error_prefix) {
  if (value) {
    sink.emit(name, *value);
    return;
  }
  // Only the cause goes through log_safe; the prefix is written as given.
  if (!error_prefix.empty()) log_line(std::string(error_prefix) + log_safe(value.error()));
}

void emit_session_status(events::EventSink& sink, const SessionStatusPayload& payload) {
  emit_converted(sink, "session_status", session_status_to_value(payload), "[status emit err] ");
}

void emit_session_title(events::EventSink& sink, const SessionTitlePayload& payload) {
  emit_converted(sink, "session_title", session_title_to_value(payload), "[rename emit err] ");
}

// The empty prefix is what keeps a failed conversion out of the log here.
void emit_issues_changed(events::EventSink& sink, const IssuesChangedPayload& payload) {
  emit_converted(sink, "issues_changed", issues_changed_to_value(payload), "");
}

void emit_session_deleted(events::EventSink& sink, const SessionDeletedPayload& payload) {
  emit_converted(sink, "session_deleted", session_deleted_to_value(payload), "[delete emit err] ");
}

}  // namespace nolm::store
