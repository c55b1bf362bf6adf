/*
 * Looks up members in parsed JSON and builds a pending ask from an agent event. The payload's type
 * picks the question or the permission reading, and any part that does not read gives no entry at
 * all, never a half-filled one.
 */
#include "server/records.h"

namespace nolm::devaze {

// The result points into the object, so it must not outlive it. With duplicate keys the first
// match wins.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (object.kind() != json::Value::Kind::Object) return nullptr;
  for (const auto& [key, value] : object.members()) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> json_text_field(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  if (!v || v->kind() != json::Value::Kind::String) return std::nullopt;
  return v->as_string();
}

std::optional<AskEntry> build_ask_entry(const json::Value& event) {
  const json::Value* payload = member(event, "payload");
  if (!payload) return std::nullopt;
  auto type = json_text_field(*payload, "type");
  if (!type) return std::nullopt;
  AskEntry entry;
  if (*type == "questions_asked") {
    const json::Value* questions = member(*payload, "questions");
    if (!questions) return std::nullopt;
    auto read = json::from_value<std::vector<Question>>(*questions);
    // An empty question list is refused, so an entry with questions holds at least one.
    if (!read || read->empty()) return std::nullopt;
    entry.ask = std::move(*read);
  } else if (*type == "permission_requested") {
    auto read = json::from_value<Permission>(*payload);
    if (!read) return std::nullopt;
    entry.ask = std::move(*read);
  } else {
    return std::nullopt;
  }
  // The event and session ids sit on the outer record, the request id inside the payload.
  auto id = json_text_field(event, "id");
  auto session = json_text_field(event, "sessionId");
  auto request = json_text_field(*payload, "requestId");
  if (!id || !session || !request) return std::nullopt;
  entry.event_id = std::move(*id);
  entry.session_id = std::move(*session);
  entry.request_id = std::move(*request);
  return entry;
}

}  // namespace nolm::devaze
