/*
 * Looks a session up in the local index and then on the other machines, and judges from a fresh
 * lookup whether it still works. An empty machine field marks a session found here.
 */
#include "orchestration/locate_session.h"

#include "engine/live_sessions.h"
#include "orchestration/machine_ask.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

asio::awaitable<Result<std::optional<LocatedSession>>> locate_session(std::string session_id) {
  auto here_or = co_await store::find_session(session_id);
  auto here = CO_TRY(std::move(here_or));
  if (here) co_return LocatedSession{std::move(*here), std::nullopt};
  auto remote = co_await find_remote_session(std::move(session_id));
  // Found nowhere is a success holding nothing, kept apart from a failed read of the local index.
  if (!remote) co_return std::optional<LocatedSession>{};
  LocatedMachine machine{remote->machine.id, remote->machine.name};
  co_return LocatedSession{std::move(remote->item), std::move(machine)};
}

asio::awaitable<Result<bool>> session_still_working(LocatedSession session) {
  if (!session.machine) {
    bool running = co_await engine::is_turn_running(session.item.session_id);
    if (running) co_return true;
  }
  // The record passed in may be old, so its status is not used; only its id goes into the new
  // lookup.
  auto fresh_or = co_await locate_session(session.item.session_id);
  auto fresh = CO_TRY(std::move(fresh_or));
  if (!fresh) co_return false;
  co_return fresh->item.status == records::SessionStatus::InProgress;
}

}  // namespace nolm::orchestration
