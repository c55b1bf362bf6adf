#pragma once
// The stall watcher's last known index entries of tasks that run on other
// machines, kept in memory as its passes read them.

#include <optional>
#include <string>

#include "records/session_index_item.h"

namespace nolm::stalls {

// The watcher's last row of that session; none before the watcher has seen
// it (and in this build, where no watcher runs yet).
std::optional<records::SessionIndexItem> cached_remote_session(const std::string& session_id);

// What a watcher pass read of a task on another machine.
void remember_remote_session(records::SessionIndexItem item);

void forget_remote_sessions_for_tests();

}  // namespace nolm::stalls
