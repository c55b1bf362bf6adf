#include "dispatch/machine_bodies.h"

#include <nlohmann/json.hpp>

#include "dispatch/args.h"
#include "dispatch/bind.h"
#include "events/event_sink.h"
#include "local_servers/local_servers.h"
#include "settings/settings.h"

namespace nolm::dispatch {

namespace {

// {"on", "machines"}: no machine is registered in this build, so the list
// of machines is empty.
nlohmann::json sharing_state(bool on) {
  return nlohmann::json{{"on", on}, {"machines", nlohmann::json::array()}};
}

asio::awaitable<std::expected<nlohmann::json, NoMessage>> share_machines_body(EmptyArgs) {
  settings::AppSettings current = co_await settings::load_settings();
  co_return sharing_state(current.shareMachines);
}
asio::awaitable<Result<nlohmann::json>> set_share_machines_body(OnArgs a, events::EventSink& sink) {
  settings::Change change = [on = a.on](settings::AppSettings& s) { s.shareMachines = on; };
  auto saved = co_await settings::update_settings(std::move(change));
  if (!saved) co_return std::unexpected(saved.error());
  nlohmann::json state = sharing_state(saved->shareMachines);
  sink.emit("machines_shared", state);
  co_return state;
}
asio::awaitable<Result<std::vector<platform::LocalServer>>> list_local_servers_body(
    SessionIdArgs a) {
  co_return co_await local_servers::list_local_servers(std::move(a.session_id));
}
// Its effect is the local server's: the overlay's feature use.
asio::awaitable<void> devaze_opened_body(EmptyArgs) { co_return; }

}  // namespace

void bind_machine_bodies() {
  bind<EmptyArgs>("share_machines", share_machines_body);
  bind<OnArgs>("set_share_machines", set_share_machines_body);
  bind<SessionIdArgs>("list_local_servers", list_local_servers_body);
  bind<EmptyArgs>("devaze_opened", devaze_opened_body);
}

}  // namespace nolm::dispatch
