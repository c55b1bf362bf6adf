// Cloud machines of Nolm Cloud as server entries: the switch, the key and
// the sync of the service's listing, starting and dropping machines.
#include "server_registry/cloud_machines.h"

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/feature_usage.h"
#include "base/log.h"
#include "base/path_id.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "issues/credentials.h"
#include "json/codec.h"
#include "machines/server_list.h"
#include "runtime/async_mutex.h"
#include "server_registry/entry_commands.h"
#include "server_registry/registry.h"
#include "server_registry/sandbox.h"
#include "settings/settings.h"
#include "store/credentials.h"
#include "store/data_dir.h"

namespace nolm::servers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCloudKey = "nolm-cloud";
constexpr const char* kNoKey = "Nolm Cloud has no key. Add it in Settings, Servers.";

// State shared by all cloud operations. The async lock is held across awaits and puts changes to
// cloud entries in order; the plain mutexes guard single fields and are held only for short steps
// without an await.
struct CloudState {
  std::mutex error_mutex;
  std::optional<std::string> last_error;  // guarded by error_mutex
  std::mutex start_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_start;  // guarded by start_mutex
  // Raised by each local change and each sync. A refresh compares it before and after fetching a
  // listing to see whether that listing is stale.
  std::atomic<std::uint64_t> epoch{0};
  runtime::AsyncMutex lock;  // every change of cloud entries
  std::mutex dropped_mutex;
  // Machine ids given up here. A sync treats them as not listed, even while the service still
  // reports them.
  std::vector<std::string> dropped;  // guarded by dropped_mutex
};
CloudState& cloud_state() {
  // Allocated once and not destroyed, so work still running at process exit finds it intact.
  static auto* s = new CloudState();
  return *s;
}

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // With as_tuple a cancelled wait ends the nap early instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool dropped(const std::string& machine) {
  std::lock_guard lock(cloud_state().dropped_mutex);
  for (const auto& d : cloud_state().dropped) {
    if (d == machine) return true;
  }
  return false;
}

// The cloud key and the machines' tokens are issue-tracker credentials.
asio::awaitable<std::optional<std::string>> credential(std::string key) {
  co_return co_await issues::issue_credential(std::move(key));
}

// Any state outside the three stopped ones counts as running, Unknown included. The sync skips
// Unknown for entries it already has, so this matters only for a new entry.
BoatPhase phase_of(cloud::CloudState state) {
  switch (state) {
    case cloud::CloudState::Stopping:
    case cloud::CloudState::Stopped:
    case cloud::CloudState::Error:
      return BoatPhase::Stopped;
    default:
      return BoatPhase::Running;
  }
}

asio::awaitable<void> remove_cloud_transcripts(std::string server) {
  auto dir = co_await cloud_transcripts_dir(std::move(server));
  if (!dir) co_return;
  std::error_code ec;
  // The error code form does not throw: a folder that is missing or cannot be removed is passed
  // over.
  fs::remove_all(*dir, ec);
}

// Settings and table to `on`; the caller holds the cloud lock.
asio::awaitable<Result<>> apply_cloud_settings(bool on) {
  // Raised before the first await, so a refresh whose listing is on its way discards it.
  ++cloud_state().epoch;
  auto turn = [on](settings::AppSettings& s) { s.nolmCloud = on; };
  // The setting is saved first; if that fails, the table stays as it was.
  CO_TRY_DISCARD(co_await settings::update_settings(std::move(turn)));
  const bool changed = with_servers([&] {
    bool any = false;
    for (auto& e : servers_table()) {
      // off is the opposite of on, so off != on means the entry is already right. Turning on with
      // off = true gives equal values, and the entry is switched; with off = false it is skipped.
      if (!e.config.cloud || e.config.off != on) continue;
      e.config.off = !on;
      close_server_connection(e);
      any = true;
    }
    return any;
  });
  if (changed) {
    CO_TRY_VOID(co_await persist_servers());
  }
  emit_servers_changed();
  co_return Result<>{};
}

// The listing into the table; the caller holds the cloud lock.
asio::awaitable<void> sync_cloud_machines(const cloud::Listing& listing) {
  ++cloud_state().epoch;
  std::map<std::string, std::string> known;  // machine id -> server id
  with_servers([&] {
    for (const auto& e : servers_table()) {
      if (e.config.cloud) known.emplace(*e.config.cloud, e.config.id);
    }
  });
  std::set<std::string> listed;
  for (const auto& m : listing.machines) {
    // This set decides what stays. It includes machines without an address, so an existing entry
    // is not removed merely because its url is missing for now.
    if (!dropped(m.id)) listed.insert(m.id);
  }
  struct Candidate {
    std::string machine;
    cloud::CloudState state;
    std::string url;
    std::string server;
  };
  std::vector<Candidate> candidates;
  for (const auto& m : listing.machines) {
    // Only machines with a well-formed id and an address can add or update an entry.
    if (!is_path_id(m.id, PathIdForm::machine) || !listed.contains(m.id) || !m.url) continue;
    auto url = machines::server_ws_url(*m.url);
    if (!url) continue;
    auto it = known.find(m.id);
    // A known machine keeps its server id, and with it the token and transcripts stored under that
    // id; a new machine gets a fresh one.
    candidates.push_back(
        {m.id, m.state, *url, it != known.end() ? it->second : machines::new_server_id()});
  }
  std::set<std::string> token_changed;
  for (const auto& c : candidates) {
    // Tokens are stored before the table changes, so a new entry's token is in place by the time
    // the entry appears. These awaits also could not run inside the with_servers lambda, which is
    // not a coroutine.
    auto have = co_await credential(machines::server_key(c.server));
    if (have != listing.token) {
      (void)co_await issues::set_issue_credential(machines::server_key(c.server), listing.token);
      token_changed.insert(c.server);
    }
  }
  std::vector<std::string> removed;
  bool table_changed = false;
  with_servers([&] {
    auto& entries = servers_table();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->config.cloud && !listed.contains(*it->config.cloud)) {
        // The task is stopped and waiting calls are failed before the erase, since nothing could
        // reach them through the table afterwards.
        if (it->task) it->task->abort();
        fail_waiting_calls(*it);
        removed.push_back(it->config.id);
        // erase returns the next element, so the iterator moves on only in the other branch.
        it = entries.erase(it);
        table_changed = true;
      } else {
        ++it;
      }
    }
    for (const auto& c : candidates) {
      // Looked up again by id, because the table may have changed during the awaits above.
      ServerEntry* e = find_entry(c.server);
      if (!e) {
        Saved config;
        config.id = c.server;
        config.name = cloud_entry_name(c.machine);
        config.url = c.url;
        config.cloud = c.machine;
        ServerEntry entry = new_server_entry(std::move(config));
        entry.sandbox.emplace();
        entry.sandbox->phase = phase_of(c.state);
        servers_table().push_back(std::move(entry));
        table_changed = true;
        // The pointer and any others into the table may be invalid after push_back, so the new
        // entry is not touched further.
        continue;
      }
      if (!e->sandbox) e->sandbox.emplace();
      const BoatPhase before = e->sandbox->phase;
      BoatPhase after = before;
      // A resume in progress keeps its phase until the resume itself ends, and Unknown says
      // nothing new. Otherwise a listing that still says Stopped would undo a wake under way.
      if (before != BoatPhase::Resuming && c.state != cloud::CloudState::Unknown)
        after = phase_of(c.state);
      e->sandbox->phase = after;
      if (c.state == cloud::CloudState::Error)
        e->sandbox->note = std::string("Nolm Cloud reports an error on it.");
      bool reconnect = token_changed.contains(c.server);
      if (e->config.url != c.url) {
        e->config.url = c.url;
        table_changed = reconnect = true;
      }
      const bool woke = before == BoatPhase::Stopped && after == BoatPhase::Running;
      const bool slept = before != BoatPhase::Stopped && after == BoatPhase::Stopped;
      // The connection is closed on a new token, a new url, or a change between stopped and
      // running. An entry that was running and still is, with the same url and token, keeps its
      // connection.
      if (reconnect || woke || slept) close_server_connection(*e);
    }
  });
  // Cleanup runs after the entries have left the table, because it awaits. Storing no value under
  // the key clears the machine's token.
  for (const auto& id : removed) {
    const std::optional<std::string> none;
    (void)co_await issues::set_issue_credential(machines::server_key(id), none);
    co_await machines::remove_server_cache(id);
    co_await remove_cloud_transcripts(id);
  }
  if (table_changed) (void)co_await persist_servers();
  emit_servers_changed();
}

// Records the machine as dropped before removing its entry. In the other order a sync in between
// could bring the entry back from a listing that still has the machine.
asio::awaitable<Result<>> forget_cloud_machine(std::string machine,
                                               std::optional<std::string> server) {
  {
    // Taking the lock waits for a running sync to end, and the raised epoch makes a listing still
    // on its way stale. The lock is released before the entry is removed.
    auto guard = co_await cloud_state().lock.lock();
    ++cloud_state().epoch;
    std::lock_guard lock(cloud_state().dropped_mutex);
    cloud_state().dropped.push_back(machine);
  }
  // No entry was made for this machine yet; marking it dropped is enough to keep one from
  // appearing.
  if (!server) co_return Result<>{};
  co_await remove_cloud_transcripts(*server);
  co_return co_await remove_server_entry(*server);
}

std::optional<std::string> server_of_machine(const std::string& machine) {
  return with_servers([&]() -> std::optional<std::string> {
    for (const auto& e : servers_table()) {
      // An entry without a cloud machine holds an empty optional, which equals no string.
      if (e.config.cloud == machine) return e.config.id;
    }
    return std::nullopt;
  });
}

}  // namespace

std::string cloud_entry_name(const std::string& machine) {
  // "bx_7f" becomes "cloud-7f", while "m1" becomes "cloud-m1".
  if (machine.size() >= 3 && machine.starts_with("bx_")) return "cloud-" + machine.substr(3);
  return "cloud-" + machine;
}

asio::awaitable<std::optional<std::string>> cloud_key() {
  co_return co_await credential(kCloudKey);
}

asio::awaitable<CloudStatus> cloud_status() {
  CloudStatus status;
  const auto settings = co_await settings::load_settings();
  status.on = settings.nolmCloud;
  const auto key = co_await cloud_key();
  // Only whether a key exists goes into the status, not the key itself.
  status.keyed = key.has_value();
  // Locked after the last await, so the mutex is not held while the coroutine is suspended.
  std::lock_guard lock(cloud_state().error_mutex);
  status.error = cloud_state().last_error;
  co_return status;
}

asio::awaitable<void> emit_cloud_changed() {
  const CloudStatus status = co_await cloud_status();
  events::EventSink* sink = installed_event_sink();
  events::EventSink& to = sink ? *sink : events::EventSink::global();
  to.emit("cloud_changed", ::nolm::json::to_json(status));
}

// The lock covers only the settings and table change. The refresh takes the same lock later, so it
// is spawned after this scope ends and the caller does not wait for the service.
asio::awaitable<Result<>> set_cloud_on(bool on) {
  {
    auto guard = co_await cloud_state().lock.lock();
    if (auto applied = co_await apply_cloud_settings(on); !applied) co_return applied;
  }
  co_await emit_cloud_changed();
  if (on) spawn_registry_work(refresh_cloud_if_stale());
  co_return Result<>{};
}

// A new key is tried against the service first, and a failed listing returns before anything is
// stored, so the old key stays. An empty or blank key skips that and clears the stored one.
asio::awaitable<Result<>> set_cloud_key(std::string key) {
  const std::string trimmed(trim_white_space(key));
  key.clear();
  cloud::Listing listing;
  if (!trimmed.empty()) {
    auto listed = co_await cloud::list_cloud_machines(trimmed);
    listing = CO_TRY(std::move(listed));
  }
  {
    auto guard = co_await cloud_state().lock.lock();
    const std::optional<std::string> value =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    CO_TRY_VOID(co_await issues::set_issue_credential(kCloudKey, value));
    {
      std::lock_guard lock(cloud_state().error_mutex);
      cloud_state().last_error.reset();
    }
    if (!trimmed.empty()) {
      // Entering a key also switches cloud machines on; clearing it leaves the switch alone.
      if (auto applied = co_await apply_cloud_settings(true); !applied) co_return applied;
    }
    // Uses the listing fetched above, or the empty one after clearing, which takes all cloud
    // entries out.
    co_await sync_cloud_machines(listing);
  }
  co_await emit_cloud_changed();
  co_return Result<>{};
}

// Fetches the listing without the lock, so a slow service does not hold up local changes, then
// takes the lock and checks that nothing changed meanwhile. After three stale listings it returns
// success without a sync, so success does not prove the table is current.
asio::awaitable<Result<>> refresh_cloud_machines() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read before the key and the settings, so a change to either during the fetch is noticed as
    // well.
    const std::uint64_t epoch = cloud_state().epoch.load();
    auto key = co_await cloud_key();
    const auto settings = co_await settings::load_settings();
    if (!key || !settings.nolmCloud) co_return Result<>{};
    // Only a refresh that asks the service counts: one made while cloud
    // machines were off must not hold back the refresh of switching them on.
    if (attempt == 0) {
      std::lock_guard lock(cloud_state().start_mutex);
      cloud_state().last_start = std::chrono::steady_clock::now();
    }
    auto listed = co_await cloud::list_cloud_machines(*key);
    key.reset();
    auto guard = co_await cloud_state().lock.lock();
    // A local change landed while the listing was on its way: it is stale.
    if (cloud_state().epoch.load() != epoch) continue;
    const std::optional<std::string> error =
        listed ? std::nullopt : std::optional<std::string>(listed.error());
    bool differs = false;
    {
      std::lock_guard lock(cloud_state().error_mutex);
      // The event goes out only when the error changes, so a service that stays down does not
      // announce the same failure on each poll.
      differs = cloud_state().last_error != error;
      cloud_state().last_error = error;
    }
    if (differs) co_await emit_cloud_changed();
    // A failed listing leaves the table alone; syncing an empty one would remove every cloud
    // machine.
    if (!listed) co_return std::unexpected(listed.error());
    co_await sync_cloud_machines(*listed);
    co_return Result<>{};
  }
  co_return Result<>{};
}

asio::awaitable<void> refresh_cloud_if_stale() {
  const auto spacing = registry_options().times.sync_spacing;
  {
    std::lock_guard lock(cloud_state().start_mutex);
    const auto& last = cloud_state().last_start;
    // Measured from the start of the last refresh that asked the service, whether it succeeded or
    // not. With none recorded the refresh runs.
    if (last && std::chrono::steady_clock::now() - *last < spacing) co_return;
  }
  (void)co_await refresh_cloud_machines();
}

asio::awaitable<void> cloud_poller(std::chrono::milliseconds period) {
  for (;;) {
    (void)co_await refresh_cloud_machines();
    // The period starts when a refresh ends, so refreshes of this loop do not overlap.
    co_await nap(period);
  }
}

// Asks for a machine, waits until a sync has made its entry, then resumes it and returns the
// server id. If waiting or resuming fails, the machine is deleted at the service, and forgotten
// here only once that deletion worked; otherwise it still exists and must stay visible.
asio::awaitable<Result<std::string>> start_cloud_machine() {
  auto key = co_await cloud_key();
  if (!key) co_return std::unexpected(std::string(kNoKey));
  auto answer_or = co_await cloud::cloud_request("POST", "/machines", *key, cloud::kStartLimit);
  auto answer = CO_TRY(std::move(answer_or));
  auto one = CO_TRY(cloud::read_one(answer));
  const std::string machine = one.machine.id;
  analytics::track_event("feature_used", json{{"feature", "cloud_machine_started"}});
  const auto times = registry_options().times;
  // The deadline covers the wait for an entry, not the resume after it.
  const auto deadline = std::chrono::steady_clock::now() + times.listing_wait;
  std::string failure;
  std::optional<std::string> server;
  for (;;) {
    if (auto synced = co_await refresh_cloud_machines(); !synced) {
      failure = synced.error();
      break;
    }
    server = server_of_machine(machine);
    if (server) break;
    // Checked after a refresh and lookup, so there is at least one try however short the wait is.
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = "Nolm Cloud started a machine but never gave it an address.";
      break;
    }
    co_await nap(times.listing_poll);
  }
  if (server) {
    auto resumed = co_await resume_boat(*server, true);
    if (resumed) co_return *server;
    failure = resumed.error();
  }
  // A start that failed after the machine was made gives it back.
  if (auto deleted = co_await cloud::cloud_machine_request(*key, machine); deleted)
    (void)co_await forget_cloud_machine(machine, server_of_machine(machine));
  // The caller gets the reason the start failed, even when the deletion failed too.
  co_return std::unexpected(failure);
}

asio::awaitable<Result<>> drop_cloud_machine(std::string id) {
  auto machine = with_servers([&]() -> std::optional<std::string> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::nullopt;
    // Empty for an ordinary server, so it gets the same error as an unknown id.
    return e->config.cloud;
  });
  if (!machine) co_return std::unexpected(std::string("That is not a Nolm Cloud machine."));
  auto key = co_await cloud_key();
  if (!key) co_return std::unexpected(std::string(kNoKey));
  // The service deletes first. If it refuses, the entry, token and transcripts stay, and the drop
  // can be tried again.
  if (auto deleted = co_await cloud::cloud_machine_request(*key, *machine); !deleted)
    co_return deleted;
  analytics::track_event("feature_used", json{{"feature", "cloud_machine_dropped"}});
  co_return co_await forget_cloud_machine(*machine, id);
}

asio::awaitable<std::optional<fs::path>> cloud_transcripts_dir(std::string server) {
  auto safe = PathId::of(server, PathIdForm::machine);
  // The id becomes a folder name that remove_cloud_transcripts deletes with all its contents, so
  // an id that does not pass as a path part, or the local server, gives no folder.
  if (!safe || server == kLocalId) co_return std::nullopt;
  auto dir = co_await store::data_subdir("cloud-transcripts");
  if (!dir) co_return std::nullopt;
  co_return *dir / safe->text();
}

// Clears each field under its own mutex, one after another, so no refresh or sync should be
// running during the reset.
void reset_cloud_state_for_tests() {
  auto& s = cloud_state();
  {
    std::lock_guard lock(s.error_mutex);
    s.last_error.reset();
  }
  {
    std::lock_guard lock(s.start_mutex);
    s.last_start.reset();
  }
  {
    std::lock_guard lock(s.dropped_mutex);
    s.dropped.clear();
  }
  s.epoch = 0;
}

}  // namespace nolm::servers
