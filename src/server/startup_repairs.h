#pragma once
// The repairs the headless server makes at its start, before it serves: each
// logs its own failure and lets the start go on.

#include <boost/asio/awaitable.hpp>

namespace nolm::events {
class EventSink;
}

namespace nolm::server {

namespace asio = boost::asio;

// Sessions still marked running start idle; the index is saved only when one
// was ("[status reset err] …").
asio::awaitable<void> reset_running_sessions();
// Sessions whose worktree vanished point back at their project; the index is
// saved only when one changed ("[worktree backfill err] …").
asio::awaitable<void> backfill_worktrees();
// The continue timer of every session with a continue-at time starts again
// ("[auto-continue] could not read index: …").
asio::awaitable<void> restart_auto_continues(events::EventSink& sink);

}  // namespace nolm::server
