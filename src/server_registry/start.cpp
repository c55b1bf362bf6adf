/*
 * Brings the table of servers up at start and adds, re-adds or re-addresses stored servers
 * afterwards. Each of those commands works in two stages: it validates its input and contacts the
 * server without holding the table lock, then goes back under the lock to change the table,
 * because other work can change it during the wait. A changed table is then persisted and
 * announced to the window. The adds can be cancelled through a ticket map that has its own mutex.
 * Start-up sets the options and the event sink before it loads the stored servers, and hands the
 * live table to the server requests after that.
 */
#include "server_registry/start.h"

#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "analytics/feature_usage.h"
#include "base/log.h"
#include "base/unicode.h"
#include "events/event_sink.h"
#include "issues/credentials.h"
#include "machines/server_list.h"
#include "machines/ssh_check.h"
#include "runtime/on_strand.h"
#include "server_registry/app_requests.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/entry_commands.h"
#include "server_registry/presence.h"
#include "server_registry/registry.h"
#include "server_registry/releases.h"
#include "server_registry/sandbox.h"
#include "ssh/address.h"

namespace nolm::servers {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// ------------------------------------------------------------ add tickets

std::mutex g_add_mutex;
// Ownership is shared with the guard of the add, so a canceller that has copied the pointer can
// still use it after the add has ended and its ticket is gone.
std::map<std::string, std::shared_ptr<machines::AddCancel>> g_adds;  // guarded by g_add_mutex

// Picks the first usable name: the one given, then the one the stored entry already has, then the
// fallback. A given name of only white space counts as none, so adding a stored "build" again with
// "  " keeps "build", while a new server gets the fallback. The result still has to pass the check
// for a name already taken.
std::string chosen_name(const std::optional<std::string>& given, const std::string& existing,
                        const std::string& fallback) {
  if (given) {
    std::string trimmed(trim_white_space(*given));
    if (!trimmed.empty()) return trimmed;
  }
  return !existing.empty() ? existing : fallback;
}

// The first stored entry that is the same server: its id and name.
template <class Same>
std::pair<std::optional<std::string>, std::string> same_server(const Same& same) {
  // Copies of the id and name are returned, not a pointer to the entry, because the lock ends with
  // this function and the table may change after it. The answer is therefore only a first look,
  // and the adds check again before they write.
  auto lock = servers_lock();
  for (const auto& e : servers_table()) {
    if (same(e)) return {e.config.id, e.config.name};
  }
  return {std::nullopt, std::string()};
}

// For callers that do not hold the table lock, as it takes the lock itself. Code inside
// with_servers calls server_name_taken directly. The except id lets an entry keep its own name.
std::optional<std::string> name_taken(const std::string& name,
                                      const std::optional<std::string>& except) {
  auto lock = servers_lock();
  return server_name_taken(name, except);
}

// Looks the entry up again by id, since the adds wait on storage after inserting it and it can be
// removed in that time.
Result<json> view_of(const std::string& id) {
  auto view = find_server_view(id);
  if (!view) return std::unexpected(std::string("the server was removed while it was being added"));
  return ::nolm::json::to_json(*view);
}

// Copies the fields out, so the snapshot stays valid once the lock is released; the caller holds
// the lock while this runs. Any status other than Connected or Connecting reads as "disconnected".
ServerSnapshot snapshot_of(const ServerEntry& e) {
  ServerSnapshot s;
  s.id = e.config.id;
  s.name = e.config.name;
  s.url = e.config.url;
  s.ssh = e.config.ssh;
  s.off = e.config.off;
  s.status = e.status == ServerStatus::Connected    ? "connected"
             : e.status == ServerStatus::Connecting ? "connecting"
                                                    : "disconnected";
  s.error = e.error;
  s.relayed = e.via.has_value();
  return s;
}

// The registry as the server requests see it (app_requests.h).
class LiveRegistry : public ServerRegistry {
 public:
  std::vector<ServerSnapshot> snapshot() override {
    auto lock = servers_lock();
    std::vector<ServerSnapshot> out;
    for (const auto& e : servers_table()) {
      // Relayed servers are listed too, marked by their relayed field; only this machine's own
      // entry is left out.
      if (e.config.id != kLocalId) out.push_back(snapshot_of(e));
    }
    return out;
  }
  asio::awaitable<Result<ServerSnapshot>> add_server(std::string address, std::string token,
                                                     std::optional<std::string> name) override {
    auto added = co_await add_server_command(address, token, name, std::nullopt);
    co_return co_await snapshot_after(added);
  }
  asio::awaitable<Result<ServerSnapshot>> add_ssh_server(std::string address,
                                                         std::optional<std::string> name) override {
    auto added = co_await add_ssh_server_command(address, name, std::nullopt);
    co_return co_await snapshot_after(added);
  }
  // An entry gone since the request found it fails as the entry commands
  // fail it: "no such server".
  asio::awaitable<Result<>> rename_server(std::string id, std::string name) override {
    co_return co_await rename_server_entry(std::move(id), std::move(name));
  }
  asio::awaitable<Result<>> set_server_on(std::string id, bool on) override {
    co_return co_await set_server_entry_on(std::move(id), on);
  }
  // Removes a directly stored server and answers what prune_relayed_servers returns; none means
  // that no such entry can be removed, which includes the local one and relayed ones. Only the
  // table in memory changes here: persist and emit_servers_changed are separate calls.
  std::optional<std::vector<std::string>> take_out(std::string id) override {
    auto lock = servers_lock();
    auto& entries = servers_table();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->config.id != id || it->config.id == kLocalId || it->via) continue;
      // The entry holds the handle of its task, so the abort has to come before the erase.
      if (it->task) it->task->abort();
      entries.erase(it);
      // Returning at once matters, because the erase has invalidated the iterator and the loop
      // must not advance it.
      return prune_relayed_servers();
    }
    return std::nullopt;
  }
  asio::awaitable<Result<>> persist() override { co_return co_await persist_servers(); }
  void emit_servers_changed() override { servers::emit_servers_changed(); }

 private:
  // Takes its argument by reference across a coroutine, which holds because both callers await it
  // at once while their local result is alive.
  static asio::awaitable<Result<ServerSnapshot>> snapshot_after(const Result<json>& added) {
    if (!added) co_return std::unexpected(added.error());
    const std::string id = (*added)["id"].get<std::string>();
    auto found = with_servers([&]() -> std::optional<ServerSnapshot> {
      if (ServerEntry* e = find_entry(id)) return snapshot_of(*e);
      return std::nullopt;
    });
    if (found) co_return std::move(*found);
    co_return std::unexpected(std::string("the server was removed while it was being added"));
  }
};

}  // namespace

// The cancel object exists even without a ticket, so an add can wait on it in the same way; it is
// just not reachable through the map.
AddTicketGuard::AddTicketGuard(std::optional<std::string> ticket)
    : ticket_(std::move(ticket)), cancel_(std::make_shared<machines::AddCancel>()) {
  if (!ticket_) return;
  std::lock_guard lock(g_add_mutex);
  g_adds[*ticket_] = cancel_;
}

AddTicketGuard::~AddTicketGuard() {
  if (!ticket_) return;
  std::lock_guard lock(g_add_mutex);
  g_adds.erase(*ticket_);
}

AddTicketGuard register_add_ticket(std::optional<std::string> ticket) {
  return AddTicketGuard(std::move(ticket));
}

// The pointer is copied under the mutex and the cancel called after its release, so whatever the
// wake sets off does not run with the ticket map locked.
void cancel_add_ticket(const std::string& ticket) {
  std::shared_ptr<machines::AddCancel> cancel;
  {
    std::lock_guard lock(g_add_mutex);
    if (auto it = g_adds.find(ticket); it != g_adds.end()) cancel = it->second;
  }
  if (cancel) cancel->cancel();
}

// Adds a server by address and token, or gives a stored one at the same address a new token and
// name. The server has to answer with the token before anything is stored.
asio::awaitable<Result<json>> add_server_command(std::string url, std::string token,
                                                 std::optional<std::string> name,
                                                 std::optional<std::string> ticket) {
  auto add = register_add_ticket(std::move(ticket));
  auto ws_url = CO_TRY(machines::server_ws_url(url));
  const std::string trimmed(trim_white_space(token));
  if (trimmed.empty())
    co_return std::unexpected(
        std::string("a token is required \u2014 it is in the server's serve-token file"));
  // Used twice, before the probe and again under the lock after it. Relayed entries do not count
  // as the same server, so one reached through another server can also be added directly.
  auto same_url = [&](const ServerEntry& e) {
    return e.config.id != kLocalId && !e.via && e.config.url == ws_url;
  };
  auto [existing, existing_name] = same_server(same_url);
  const std::string chosen = chosen_name(name, existing_name, machines::address_host(ws_url));
  if (auto taken = name_taken(chosen, existing)) co_return std::unexpected(*taken);
  // The two waits race and the first to finish ends the other: index 0 holds the probe's answer,
  // index 1 means the ticket was cancelled.
  auto checked =
      co_await runtime::on_strand(machines::probe_server(ws_url, trimmed) || add.cancel().wait());
  if (checked.index() == 1) co_return std::unexpected(std::string(kCancelled));
  auto& hello = std::get<0>(checked);
  if (!hello) co_return std::unexpected(hello.error());
  const std::string id = existing.value_or(machines::new_server_id());
  const std::string key = machines::server_key(id);
  // The token is stored before the entry enters the table, so a connection for that entry can
  // already find it under its key.
  CO_TRY_VOID(co_await issues::set_issue_credential(key, trimmed));
  auto refused = with_servers([&]() -> std::optional<std::string> {
    // Another add of the same address may have finished during the probe. Without this second
    // look, two entries would hold one address.
    if (!existing && std::any_of(servers_table().begin(), servers_table().end(), same_url))
      return ws_url + " was added while this was connecting";
    if (auto taken = server_name_taken(chosen, id)) return taken;
    // The address is what matched, so only the name changes here, and the connection made with the
    // earlier token is closed. An entry that was found at first but removed during the probe is
    // inserted again under its old id.
    if (ServerEntry* e = find_entry(id)) {
      e->config.name = chosen;
      close_server_connection(*e);
    } else {
      Saved config;
      config.id = id;
      config.name = chosen;
      config.url = ws_url;
      servers_table().push_back(new_server_entry(std::move(config)));
    }
    // Entries that reach the same server through another one give way.
    reset_relay_twins(trimmed);
    return std::nullopt;
  });
  if (refused) {
    const std::optional<std::string> none;
    // Only a fresh id gives its token back, because under an existing id the key may still belong
    // to a stored entry. The outcome is ignored so that the caller gets the refusal itself.
    if (!existing) (void)co_await issues::set_issue_credential(key, none);
    co_return std::unexpected(*refused);
  }
  CO_TRY_VOID(co_await persist_servers());
  emit_servers_changed();
  analytics::track_event("feature_used", json{{"feature", "server_added"}, {"via", "address"}});
  co_return view_of(id);
}

asio::awaitable<Result<json>> add_ssh_server_command(std::string line,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> ticket) {
  // Parsed here only for the login command in the failure text, and before the line is moved away.
  // Reading the target below is valid because an SshFailure can only come from the check, which
  // runs after the same line has parsed.
  auto target = ssh::parse_ssh_address(line);
  auto added = co_await add_ssh_server_checked(std::move(line), std::move(name), std::move(ticket));
  if (added) co_return std::move(*added);
  if (auto* failed = std::get_if<ssh::SshFailure>(&added.error()))
    co_return std::unexpected(ssh::explain_ssh_failure(*failed, ssh::ssh_login_command(*target)));
  co_return std::unexpected(std::get<std::string>(std::move(added.error())));
}

// Adds a server by its SSH address. The token that the check brings back is not stored here; it
// only serves to find relayed entries for the same server.
asio::awaitable<std::expected<json, AddSshFailure>> add_ssh_server_checked(
    std::string line, std::optional<std::string> name, std::optional<std::string> ticket) {
  auto add = register_add_ticket(std::move(ticket));
  auto target = CO_TRY(ssh::parse_ssh_address(line));
  auto same = [&](const ServerEntry& e) {
    return e.config.id != kLocalId && !e.via && e.config.ssh == target;
  };
  auto [existing, existing_name] = same_server(same);
  // A throwaway config that carries just the target, to work out the default name.
  Saved probe;
  probe.ssh = target;
  const std::string chosen = chosen_name(name, existing_name, server_default_name(probe));
  if (auto taken = name_taken(chosen, existing)) co_return std::unexpected(*taken);
  events::EventSink* sink = installed_event_sink();
  events::EventSink& to = sink ? *sink : events::EventSink::global();
  auto checked = co_await machines::check_ssh_server(target, add.cancel(), to);
  if (std::holds_alternative<machines::Cancelled>(checked))
    co_return std::unexpected(std::string(kCancelled));
  if (auto* failed = std::get_if<ssh::SshFailure>(&checked))
    co_return std::unexpected(std::move(*failed));
  const std::string far_token = std::get<machines::SshServerToken>(checked).token;
  std::string id;
  auto refused = with_servers([&]() -> std::optional<std::string> {
    ServerEntry* found = nullptr;
    // Searches again by target instead of trusting the id found earlier, since an entry may have
    // come or gone during the check. A match is updated in place, so repeating an add makes no
    // duplicate.
    for (auto& e : servers_table()) {
      if (same(e)) {
        found = &e;
        break;
      }
    }
    if (auto taken = server_name_taken(chosen, found ? std::optional(found->config.id) : existing))
      return taken;
    if (found) {
      found->config.name = chosen;
      // Adding a server that was switched off turns it on again.
      found->config.off = false;
      close_server_connection(*found);
      id = found->config.id;
    } else {
      Saved config;
      config.id = id = machines::new_server_id();
      config.name = chosen;
      config.ssh = target;
      servers_table().push_back(new_server_entry(std::move(config)));
    }
    reset_relay_twins(far_token);
    return std::nullopt;
  });
  if (refused) co_return std::unexpected(*refused);
  CO_TRY_VOID(co_await persist_servers());
  emit_servers_changed();
  analytics::track_event("feature_used", json{{"feature", "server_added"}, {"via", "ssh"}});
  co_return view_of(id);
}

asio::awaitable<Result<>> set_server_address_command(std::string id, std::string url) {
  auto ws_url = CO_TRY(machines::server_ws_url(url));
  // A token missing, blank or unreadable is an empty one: the server then
  // refuses it, and nothing changes.
  auto stored = co_await issues::issue_credential(machines::server_key(id));
  const std::string token = stored.value_or("");
  // Nothing changes until the server answers at the new address.
  CO_TRY_DISCARD(co_await machines::probe_server(ws_url, token));
  const bool found = with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (!e || e->config.id == kLocalId || e->via) return false;
    // Has to be worked out before the url changes, as the default name derives from the config. A
    // server still called by its old host a.example becomes b.example after the move, while one
    // renamed "build box" keeps its name.
    const bool default_name = e->config.name == server_default_name(e->config);
    e->config.url = ws_url;
    if (default_name) e->config.name = server_default_name(e->config);
    e->config.off = false;
    close_server_connection(*e);
    return true;
  });
  if (!found) co_return std::unexpected(std::string(kNoSuchServer));
  emit_servers_changed();
  co_return co_await persist_servers();
}

asio::awaitable<void> keep_local_server(events::EventSink& sink, StartOptions options) {
  RegistryOptions o;
  o.executable = options.executable;
  // An option left unset keeps the default that RegistryOptions already has.
  if (options.retry_base) o.retry_base = *options.retry_base;
  if (options.retry_cap) o.retry_cap = *options.retry_cap;
  if (options.read_limit) o.read_limit = *options.read_limit;
  if (options.ping_every) o.ping_every = *options.ping_every;
  if (options.local_pause) o.local_pause = *options.local_pause;
  if (options.local_wait) o.local_wait = *options.local_wait;
  if (options.carrier_poll) o.carrier_poll = *options.carrier_poll;
  o.start_local = options.start_local;
  o.read_releases = options.release_refresh;
  if (options.machine_times) o.times = *options.machine_times;
  set_registry_options(std::move(o));
  // The sink is kept by pointer and used by later adds, so it has to outlive the registry.
  install_event_sink(&sink);
  with_servers([] {
    // Keeps a repeated call from adding a second local entry.
    if (find_entry(kLocalId)) return;
    Saved local;
    local.id = kLocalId;
    local.name = "this machine";
    servers_table().push_back(new_server_entry(std::move(local)));
  });
  // At every start: one that finds another holding the data directory ends
  // by itself, so starting here is harmless.
  if (options.start_local) {
    // A failure here is only logged, so the stored servers still load when this machine's own
    // server cannot be started.
    if (auto started = co_await ensure_login_server(options.executable); !started)
      log_line("[launchd err] " + log_safe(started.error()));
  }
  co_await load_servers_into_table();
  use_server_registry(std::make_shared<LiveRegistry>());
  emit_servers_changed();
  start_presence(options.presence_pass.value_or(std::chrono::seconds(10)));
  // Spawned, not awaited, so that start-up can return while the periodic work goes on.
  if (options.release_refresh) spawn_registry_work(refresh_server_releases_hourly());
  if (options.cloud_period) {
    spawn_registry_work(cloud_poller(*options.cloud_period));
    spawn_registry_work(boat_poller());
  }
}

}  // namespace nolm::servers
