#include "orchestration/locate_session.h"

#include "engine/live_sessions.h"
#include "orchestration/machine_ask.h"
#include "store/session_queries.h"

namespace nolm::orchestration {

asio::awaitable<Result<std::optional<LocatedSession>>> locate_session(std::string session_id) {
  auto here = co_await store::find_session(session_id);
  if (!here) co_return std::unexpected(here.error());
  if (*here) co_return LocatedSession{std::move(**here), std::nullopt};
  auto remote = co_await find_remote_session(std::move(session_id));
  if (!remote) co_return std::optional<LocatedSession>{};
  LocatedMachine machine{remote->machine.id, remote->machine.name};
  co_return LocatedSession{std::move(remote->item), std::move(machine)};
}

asio::awaitable<Result<bool>> session_still_working(LocatedSession session) {
  if (!session.machine) {
    bool running = co_await engine::is_turn_running(session.item.session_id);
    if (running) co_return true;
  }
  auto fresh = co_await locate_session(session.item.session_id);
  if (!fresh) co_return std::unexpected(fresh.error());
  if (!*fresh) co_return false;
  co_return (*fresh)->item.status == records::SessionStatus::InProgress;
}

}  // namespace nolm::orchestration
