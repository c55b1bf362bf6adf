#pragma once
// The interface events that tell of a changed session entry: its status, a
// title the user gave, its linked issues, its deletion. Each payload becomes a
// JSON object with every field present (an absent text as null) and its keys
// in byte order, and is sent once the change is complete.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/codec.h"
#include "records/issue_ref.h"
#include "records/session_index_item.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::store {

struct SessionStatusPayload {
  std::string session_id;
  records::SessionStatus status = records::SessionStatus::Idle;
  std::optional<std::string> modified;  // none when the entry was not updated
};
NOLM_JSON_RECORD(SessionStatusPayload, "SessionStatusPayload",
                 field("sessionId", &SessionStatusPayload::session_id),
                 field("status", &SessionStatusPayload::status),
                 field("modified", &SessionStatusPayload::modified))

struct SessionTitlePayload {
  std::string session_id;
  std::string title;
  bool title_locked = false;
};
NOLM_JSON_RECORD(SessionTitlePayload, "SessionTitlePayload",
                 field("sessionId", &SessionTitlePayload::session_id),
                 field("title", &SessionTitlePayload::title),
                 field("titleLocked", &SessionTitlePayload::title_locked))

struct IssuesChangedPayload {
  std::string session_id;
  std::vector<records::IssueRef> issues;
};
NOLM_JSON_RECORD(IssuesChangedPayload, "IssuesChangedPayload",
                 field("sessionId", &IssuesChangedPayload::session_id),
                 field("issues", &IssuesChangedPayload::issues))

struct SessionDeletedPayload {
  std::string session_id;
};
NOLM_JSON_RECORD(SessionDeletedPayload, "SessionDeletedPayload",
                 field("sessionId", &SessionDeletedPayload::session_id))

Result<nlohmann::json> session_status_to_value(const SessionStatusPayload& payload);
Result<nlohmann::json> session_title_to_value(const SessionTitlePayload& payload);
Result<nlohmann::json> issues_changed_to_value(const IssuesChangedPayload& payload);
Result<nlohmann::json> session_deleted_to_value(const SessionDeletedPayload& payload);

// Converts and sends "session_status", "session_title", "issues_changed" or
// "session_deleted". Never fails the caller: a failed conversion sends
// nothing and is logged ("[status emit err] ", "[rename emit err] ",
// "[delete emit err] "; the issues event is dropped without a line).
void emit_session_status(events::EventSink& sink, const SessionStatusPayload& payload);
void emit_session_title(events::EventSink& sink, const SessionTitlePayload& payload);
void emit_issues_changed(events::EventSink& sink, const IssuesChangedPayload& payload);
void emit_session_deleted(events::EventSink& sink, const SessionDeletedPayload& payload);

// The step the emitters share: `value` sent as `name`, or, when the
// conversion failed, nothing sent and `error_prefix` followed by the cause
// logged (no line when the prefix is empty).
void emit_converted(events::EventSink& sink, std::string_view name, Result<nlohmann::json> value,
                    std::string_view error_prefix);

}  // namespace nolm::store
