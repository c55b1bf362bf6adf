/*
 * Decodes pushed JSON frames into the typed events of AppEvent. parse_app_event picks a branch by
 * the frame's "event" name and hands agent records to parse_agent_event, which it also uses for
 * the task records inside a live_state snapshot. Both are stateless, and a frame with an unknown
 * name or a missing required field gives nullopt.
 */
#include "server/app_event.h"

namespace nolm::devaze {

using Kind = json::Value::Kind;

std::optional<AppEvent> parse_agent_event(const json::Value& record) {
  const json::Value* payload = member(record, "payload");
  auto session = json_text_field(record, "sessionId");
  if (!payload || !session) return std::nullopt;
  auto type = json_text_field(*payload, "type");
  if (!type) return std::nullopt;
  // Both kinds of ask go through build_ask_entry, which gets the whole record, not just the
  // payload.
  if (*type == "questions_asked" || *type == "permission_requested") {
    auto entry = build_ask_entry(record);
    if (!entry) return std::nullopt;
    return app::AskPosted{std::move(*entry)};
  }
  if (*type == "permission_decided") {
    auto request = json_text_field(*payload, "requestId");
    if (!request) return std::nullopt;
    return app::AskSettled{std::move(*session), std::move(*request)};
  }
  if (*type == "background_tasks_changed") {
    const json::Value* tasks = member(*payload, "tasks");
    // A missing or non-array "tasks" counts as 0, so the session still gets an event that resets
    // its count.
    uint64_t count = tasks && tasks->kind() == Kind::Array ? tasks->items().size() : 0;
    return app::TasksCounted{std::move(*session), count};
  }
  return std::nullopt;
}

std::optional<AppEvent> parse_app_event(const json::Value& frame) {
  auto name = json_text_field(frame, "event");
  const json::Value* payload = member(frame, "payload");
  if (!name || !payload) return std::nullopt;
  if (*name == "live_state") {
    app::LiveState live;
    if (const json::Value* asks = member(*payload, "asks"); asks && asks->kind() == Kind::Array) {
      for (const auto& item : asks->items()) {
        // An ask that can't be built is skipped and the others are kept, so one bad item doesn't
        // lose the snapshot.
        if (auto entry = build_ask_entry(item)) live.asks.push_back(std::move(*entry));
      }
    }
    if (const json::Value* tasks = member(*payload, "tasks");
        tasks && tasks->kind() == Kind::Array) {
      for (const auto& item : tasks->items()) {
        auto event = parse_agent_event(item);
        // Snapshot items have the shape of agent records, so the same parser reads them and other
        // event types are passed over. If a session occurs twice, the later count replaces the
        // earlier one.
        if (auto* counted = event ? std::get_if<app::TasksCounted>(&*event) : nullptr)
          live.tasks[counted->session_id] = counted->count;
      }
    }
    return live;
  }
  if (*name == "agent_event") return parse_agent_event(*payload);
  if (*name == "bots_changed") return app::BotsChanged{};
  if (*name == "session_title") {
    auto session = json_text_field(*payload, "sessionId");
    auto title = json_text_field(*payload, "title");
    if (!session || !title) return std::nullopt;
    return app::TitleChanged{std::move(*session), std::move(*title)};
  }
  if (*name == "session_status") {
    auto session = json_text_field(*payload, "sessionId");
    auto status = json_text_field(*payload, "status");
    if (!session || !status) return std::nullopt;
    // "modified" may be absent: the event is still sent, with that field empty.
    return app::StatusChanged{std::move(*session), std::move(*status),
                              json_text_field(*payload, "modified")};
  }
  // Creation and change give the same event, as both carry a full session record.
  if (*name == "session_created" || *name == "session_changed") {
    auto session = json::from_value<Session>(*payload);
    if (!session) return std::nullopt;
    return app::SessionChanged{std::move(*session)};
  }
  return std::nullopt;
}

}  // namespace nolm::devaze
