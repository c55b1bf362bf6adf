/*
 * Reads the saved machine list, narrows it to the machines clients may see, and tells listeners
 * when that may have changed. Listing, lookup by id or name and the announced state go through
 * `shared_machines`, so they apply the same filter to files read afresh. An announcement builds
 * the state, emits it to a sink and then raises `machines_changed`, which wakes the coroutines
 * waiting in `MachineWatch::changed`. Locks guard the announcement numbers and the watcher list,
 * while a watch's own flags are touched only by work posted to its executor.
 */
#include "machines/machines.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "events/event_sink.h"
#include "remote/remote_tasks.h"
#include "runtime/background.h"
#include "settings/settings.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::machines {

namespace {

std::vector<ServerConfig> offered(std::vector<ServerConfig> all) {
  std::erase_if(all, [](const ServerConfig& m) { return m.off; });
  return all;
}

nlohmann::json state_of(bool on, const std::vector<ServerConfig>& machines) {
  return {{"machines", machine_entries(machines)}, {"on", on}};
}

}  // namespace

nlohmann::json machine_entries(const std::vector<ServerConfig>& machines) {
  // Made an array up front so that no machines gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : machines) list.push_back({{"id", m.id}, {"name", m.name}});
  return list;
}

asio::awaitable<Result<std::filesystem::path>> servers_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "servers.json";
}

// Callers cannot tell an unreadable file from an empty one: a lookup over it ends in "no such
// machine" or "does not share", with the read error only in the log.
asio::awaitable<std::vector<ServerConfig>> load_servers() {
  auto path = co_await servers_path();
  if (!path) {
    log_line("[servers read err] " + log_safe(path.error()));
    co_return std::vector<ServerConfig>{};
  }
  auto read = co_await store::read_json_file<std::vector<ServerConfig>>(*path);
  if (!read) {
    log_line("[servers read err] " + log_safe(read.error().message));
    co_return std::vector<ServerConfig>{};
  }
  co_return std::move(*read);
}

std::string server_key(std::string_view id) { return "server:" + std::string(id); }

asio::awaitable<std::vector<std::string>> machines_with_remote_tasks() {
  std::vector<std::string> ids;
  const std::vector<remote::Remote> tasks = co_await remote::load_remote_tasks();
  for (const auto& t : tasks) {
    // Keeps the first of each id: tasks on a, b, a give [a, b].
    if (std::find(ids.begin(), ids.end(), t.machine) == ids.end()) ids.push_back(t.machine);
  }
  co_return ids;
}

// Being switched off outweighs having a task. With a, b (off) and c listed and tasks on b and c,
// sharing on gives a and c, sharing off gives c alone.
asio::awaitable<std::vector<ServerConfig>> shared_machines(bool sharing_on) {
  std::vector<std::string> with_tasks;
  if (!sharing_on) with_tasks = co_await machines_with_remote_tasks();
  auto all = offered(co_await load_servers());
  if (!sharing_on) {
    std::erase_if(all, [&](const ServerConfig& m) {
      return std::find(with_tasks.begin(), with_tasks.end(), m.id) == with_tasks.end();
    });
  }
  co_return all;
}

asio::awaitable<nlohmann::json> share_machines() {
  auto settings = co_await settings::load_settings();
  const bool on = settings.shareMachines;
  co_return state_of(on, co_await shared_machines(on));
}

asio::awaitable<Result<nlohmann::json>> set_share_machines(bool on, events::EventSink& sink) {
  auto change = [on](settings::AppSettings& s) { s.shareMachines = on; };
  // Stored before the announcement, which reads the settings again; a failed store returns here
  // with nothing announced.
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(change)));
  co_await announce_share_state(sink);
  co_return co_await share_machines();
}

namespace {

// Announcements run as tasks of their own and read the state in several
// steps, so one that read before a newer one told its state could land
// after it and leave the clients with the older state. Each takes a number
// as it starts; a sink is told only states newer than the last it was told.
struct Announcements {
  std::mutex mutex;
  std::uint64_t started = 0;                               // guarded by mutex
  std::map<const events::EventSink*, std::uint64_t> told;  // guarded by mutex
};
Announcements& announcements() {
  static auto* a = new Announcements();
  return *a;
}

}  // namespace

asio::awaitable<void> announce_share_state(events::EventSink& sink) {
  auto& a = announcements();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(a.mutex);
    // Numbered before the state is read, or an older state could carry the higher number. If 1 and
    // 2 start in turn and 2 tells first, `told` is 2 and 1 is dropped.
    number = ++a.started;
  }
  const nlohmann::json state = co_await share_machines();
  {
    std::lock_guard lock(a.mutex);
    // A sink not seen before starts at 0 and numbers start at 1, so its first announcement passes.
    std::uint64_t& told = a.told[&sink];
    if (number > told) {
      told = number;
      // Emitted under the lock so that two states cannot swap between the check and the emit.
      sink.emit("machines_shared", state);
    }
  }
  // Raised even when the emit was skipped, since a watcher gets only the wake-up and reads the
  // state itself.
  machines_changed().raise();
}

void install_first_task_announcement() {
  remote::set_first_task_of_machine_hook(
      [] { runtime::spawn_background(announce_share_state(events::EventSink::global())); });
}

asio::awaitable<std::expected<ServerConfig, std::string>> find_shared_machine(
    std::string reference) {
  auto settings = co_await settings::load_settings();
  auto machines = co_await shared_machines(settings.shareMachines);
  for (auto& m : machines) {
    if (m.id == reference) co_return std::move(m);
  }
  // Names are tried only after every id has failed, so a machine named like another's id cannot
  // hide it. Of two with the same name, the first listed wins.
  for (auto& m : machines) {
    if (m.name == reference) co_return std::move(m);
  }
  co_return std::unexpected(std::string(settings.shareMachines
                                            ? "this server shares no such machine"
                                            : "this server does not share its machines"));
}

asio::awaitable<bool> is_machine_shared(std::string reference) {
  auto found = co_await find_shared_machine(std::move(reference));
  co_return found.has_value();
}

asio::awaitable<std::expected<MachineAddress, std::string>> machine_endpoint(
    std::string reference) {
  auto machine_or = co_await find_shared_machine(std::move(reference));
  auto machine = CO_TRY(std::move(machine_or));
  co_return co_await machine_endpoint(std::move(machine));
}

MachineWatch::MachineWatch(const asio::any_io_executor& executor)
    : executor_(executor), timer_(executor) {}

// Cancelling the timer wakes only a wait already begun, so the flags are checked before each wait.
// Several raises between two calls give one true; a cancel is permanent and wins over a pending
// raise.
asio::awaitable<bool> MachineWatch::changed() {
  for (;;) {
    if (cancelled_) co_return false;
    if (raised_) break;
    // Never expires by itself; the wait ends only by cancellation.
    timer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken by raise or cancel, or the wait itself was cancelled.
    if (ec && !raised_ && !cancelled_) co_return false;
  }
  raised_ = false;
  co_return true;
}

void MachineWatch::cancel() {
  // Posted because neither the timer nor the flags may be touched from other threads. The captured
  // pointer keeps the watch alive until the handler runs, so a watch must be owned by a
  // shared_ptr.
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

std::shared_ptr<MachineWatch> MachinesChanged::watch(const asio::any_io_executor& executor) {
  auto watcher = std::make_shared<MachineWatch>(executor);
  std::lock_guard lock(mutex_);
  // Dropped watches are swept out here, not in `raise`, which just skips them.
  std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
  watchers_.push_back(watcher);
  return watcher;
}

void MachinesChanged::raise() {
  // Owning copies let the watches be raised, and perhaps destroyed, outside the lock.
  std::vector<std::shared_ptr<MachineWatch>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : watchers_) {
      if (auto watcher = weak.lock()) live.push_back(std::move(watcher));
    }
  }
  for (const auto& watcher : live) watcher->raise();
}

MachinesChanged& machines_changed() {
  static auto* notification = new MachinesChanged();
  return *notification;
}

}  // namespace nolm::machines
