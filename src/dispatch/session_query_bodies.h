#pragma once
// Binds the commands that read sessions from the store: a session with its
// events, older pages, chosen calls, what follows given events, the index
// and one entry, subagent runs and attachment pages.

namespace nolm::dispatch {

void bind_session_query_bodies();

}  // namespace nolm::dispatch
