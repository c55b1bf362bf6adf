/*
 * Answers the commands for machine sharing and for a session's local servers by handing them to
 * the machines and local_servers calls. The bodies keep no state, and one of them completes
 * without doing anything. share_port and stop_share take the same record, so a share is stopped
 * with the session id and port it was started with.
 */
#include "dispatch/machine_bodies.h"

#include <nlohmann/json.hpp>

#include "dispatch/common_args.h"
#include "dispatch/machine_args.h"
#include "dispatch/rows.h"
#include "events/event_sink.h"
#include "local_servers/local_servers.h"
#include "local_servers/share_port.h"
#include "machines/machines.h"

namespace nolm::dispatch {

namespace {

// The share state and its switch are the machines' own.
asio::awaitable<nlohmann::json> share_machines_body(EmptyArgs) {
  co_return co_await machines::share_machines();
}
// The sink goes down into set_share_machines; this body emits nothing itself. As a reference it is
// not kept alive by the coroutine frame, so the caller must keep it until the body has finished.
asio::awaitable<Result<nlohmann::json>> set_share_machines_body(OnArgs a, events::EventSink& sink) {
  auto state = co_await machines::set_share_machines(a.on, sink);
  co_return state;
}
asio::awaitable<Result<std::vector<platform::LocalServer>>> list_local_servers_body(
    SessionIdArgs a) {
  co_return co_await local_servers::list_local_servers(std::move(a.session_id));
}
asio::awaitable<Result<std::string>> share_port_body(SharePortArgs a) {
  // The second argument is fixed to "app" for this command and cannot be chosen by the caller.
  co_return co_await local_servers::share_port(std::move(a.session_id), "app", a.port);
}
asio::awaitable<void> stop_share_body(SharePortArgs a) {
  // A plain call with nothing to await, so the strings are passed without a move; the co_return
  // below is what makes this function a coroutine.
  local_servers::stop_share(a.session_id, a.port);
  co_return;
}
asio::awaitable<bool> share_ready_body(EmptyArgs) {
  co_return co_await local_servers::share_ready();
}
// Its effect is the local server's: the overlay's feature use.
asio::awaitable<void> devaze_opened_body(EmptyArgs) { co_return; }

}  // namespace

std::span<const Row> machine_rows() {
  static const Row rows[] = {
      {"share_machines", share_machines_body},
      {"set_share_machines", set_share_machines_body},
      {"list_local_servers", list_local_servers_body},
      {"devaze_opened", devaze_opened_body},
      {"share_port", share_port_body},
      {"stop_share", stop_share_body},
      {"share_ready", share_ready_body},
  };
  return rows;
}

}  // namespace nolm::dispatch
