#pragma once
// Which conversation each agent program keeps in a session. Codex, fx and
// OpenCode name theirs by an id of their own; a session moved between them
// keeps every one, so that moving back picks up that program's own thread
// and a first move to a program starts it afresh.

#include <optional>
#include <string>

#include "records/session_index_item.h"

namespace nolm::records {

// The conversation id `harness` keeps in the session, if any.
std::optional<std::string> own_thread(const SessionIndexItem& item, const HarnessKind& harness);

// Records `thread_id` as the conversation of the session's current harness.
void set_current_thread(SessionIndexItem& item, std::string thread_id);

// Makes `target`'s own conversation id (or none) the session's `thread_id`;
// the current one stays filed under its harness. `current_worked` tells
// whether the current harness worked since the session's last switch: an
// entry written before ids were kept per harness holds a `threadId` of the
// harness that ran when it was written, and after a switch that no turn
// followed that was the one switched away from.
void move_threads_to(SessionIndexItem& item, const HarnessKind& target, bool current_worked);

}  // namespace nolm::records
