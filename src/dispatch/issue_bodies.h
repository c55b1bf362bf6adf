#pragma once
// Binds the issue commands: the Linear connection, the trackers' status,
// and listing, viewing and changing issues.

namespace nolm::dispatch {

void bind_issue_bodies();

}  // namespace nolm::dispatch
