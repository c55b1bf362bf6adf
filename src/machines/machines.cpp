#include "machines/machines.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "events/event_sink.h"
#include "settings/settings.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::machines {

namespace {

struct Watchers {
  std::mutex mutex;
  std::vector<std::weak_ptr<MachineWatch>> list;
};
Watchers& watchers() {
  static auto* w = new Watchers();
  return *w;
}

std::vector<Machine> offered(std::vector<Machine> all) {
  std::erase_if(all, [](const Machine& m) { return m.off; });
  return all;
}

nlohmann::json state_of(bool on, const std::vector<Machine>& machines) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : machines) list.push_back({{"id", m.id}, {"name", m.name}});
  return {{"machines", std::move(list)}, {"on", on}};
}

}  // namespace

asio::awaitable<std::vector<Machine>> load_servers() {
  auto dir = co_await store::resolve_data_dir();
  if (!dir) {
    log_line("[servers read err] " + log_safe(dir.error()));
    co_return std::vector<Machine>{};
  }
  auto read = co_await store::read_json_file<std::vector<Machine>>(*dir / "servers.json");
  if (!read) {
    log_line("[servers read err] " + log_safe(read.error().message));
    co_return std::vector<Machine>{};
  }
  co_return std::move(*read);
}

std::string server_key(std::string_view id) { return "server:" + std::string(id); }

asio::awaitable<nlohmann::json> share_state() {
  auto settings = co_await settings::load_settings();
  bool on = settings.shareMachines;
  // With sharing off only machines holding a task of this one stay offered;
  // this build has no task links yet.
  std::vector<Machine> machines;
  if (on) machines = offered(co_await load_servers());
  co_return state_of(on, machines);
}

asio::awaitable<Result<nlohmann::json>> set_share_machines(bool on, events::EventSink& sink) {
  auto change = [on](settings::AppSettings& s) { s.shareMachines = on; };
  auto changed = co_await settings::update_settings(std::move(change));
  if (!changed) co_return std::unexpected(changed.error());
  auto state = co_await share_state();
  sink.emit("machines_shared", state);
  raise_machines_changed();
  co_return state;
}

asio::awaitable<void> announce_shared_machines(events::EventSink& sink) {
  sink.emit("machines_shared", co_await share_state());
}

asio::awaitable<std::expected<Machine, std::string>> find_shared_machine(std::string name) {
  auto settings = co_await settings::load_settings();
  if (!settings.shareMachines)
    co_return std::unexpected(std::string("this server does not share its machines"));
  auto machines = offered(co_await load_servers());
  for (auto& m : machines) {
    if (m.name == name) co_return std::move(m);
  }
  co_return std::unexpected(std::string("this server shares no such machine"));
}

asio::awaitable<bool> is_machine_shared(std::string name) {
  auto found = co_await find_shared_machine(std::move(name));
  co_return found.has_value();
}

asio::awaitable<std::expected<MachineAddress, std::string>> open_machine_server(Machine machine) {
  if (!machine.url.starts_with("ws://") && !machine.url.starts_with("wss://")) {
    co_return std::unexpected(
        std::string("machines reached over SSH are not available in this build yet."));
  }
  auto token = co_await store::read_credential(server_key(machine.id));
  if (!token)
    co_return std::unexpected("could not read the token of " + machine.name + ": " + token.error());
  if (!*token || (*token)->empty())
    co_return std::unexpected("no token is stored for " + machine.name);
  co_return MachineAddress{machine.url, std::move(**token)};
}

asio::awaitable<std::expected<MachineAddress, std::string>> machine_endpoint(std::string name) {
  auto machine = co_await find_shared_machine(std::move(name));
  if (!machine) co_return std::unexpected(machine.error());
  co_return co_await open_machine_server(std::move(*machine));
}

void drop_machine_connection(std::string_view, std::string_view) {}

MachineWatch::MachineWatch(const asio::any_io_executor& executor)
    : executor_(executor), timer_(executor) {}

asio::awaitable<bool> MachineWatch::changed() {
  for (;;) {
    if (cancelled_) co_return false;
    if (raised_) break;
    timer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken by raise or cancel, or the wait itself was cancelled.
    if (ec && !raised_ && !cancelled_) co_return false;
  }
  raised_ = false;
  co_return true;
}

void MachineWatch::cancel() {
  asio::post(executor_, [self = shared_from_this()] {
    self->cancelled_ = true;
    self->timer_.cancel();
  });
}

void MachineWatch::raise() {
  asio::post(executor_, [self = shared_from_this()] {
    self->raised_ = true;
    self->timer_.cancel();
  });
}

std::shared_ptr<MachineWatch> watch_machines(const asio::any_io_executor& executor) {
  auto watcher = std::make_shared<MachineWatch>(executor);
  auto& w = watchers();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.list, [](const auto& weak) { return weak.expired(); });
  w.list.push_back(watcher);
  return watcher;
}

void raise_machines_changed() {
  std::vector<std::shared_ptr<MachineWatch>> live;
  {
    auto& w = watchers();
    std::lock_guard lock(w.mutex);
    for (const auto& weak : w.list) {
      if (auto watcher = weak.lock()) live.push_back(std::move(watcher));
    }
  }
  for (const auto& watcher : live) watcher->raise();
}

}  // namespace nolm::machines
