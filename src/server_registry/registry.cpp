/*
 * Keeps the process-wide table of servers, starts and stops the task behind each connection, and
 * turns the entries into the views, links and events the interface gets. A change is made under
 * the table lock, which is released before the change is announced, because building the views
 * takes the same lock again. Stopping an entry raises its generation, and what a task of an
 * earlier generation then reports is dropped. Saving and reloading merge the table with the file
 * on disk by the ids this process has known. The table lock is taken before the locks of the live
 * tasks and of the file state, not after them.
 */
#include "server_registry/registry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/time.h"
#include "events/event_sink.h"
#include "machines/server_list.h"
#include "machines/server_names.h"
#include "relay_bridge/network_watch.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "server_registry/cloud_machines.h"
#include "server_registry/connection.h"
#include "server_registry/presence.h"
#include "server_registry/releases.h"
#include "ssh/address.h"
#include "store/credentials.h"

namespace nolm::servers {

namespace {

std::mutex g_options_mutex;
RegistryOptions g_options;  // guarded by g_options_mutex

struct Table {
  std::mutex mutex;
  std::vector<ServerEntry> entries;
};
Table& table() {
  // Never deleted, so a thread still running while the process exits does not find a destroyed
  // mutex. The other function-held states here do the same.
  static auto* t = new Table();
  return *t;
}

// What this process knows of "servers.json": every id it read there or
// wrote or removed (an id on disk outside it was added by another
// process), and why the file could not be read, while it could not.
struct FileState {
  std::mutex mutex;
  std::set<std::string> known;
  std::optional<std::string> unreadable;
};
FileState& file_state() {
  static auto* f = new FileState();
  return *f;
}
// An id that becomes known stays known after its entry is removed; that is how a removal here is
// told apart from an addition by another process.
void know_ids(const std::vector<Saved>& configs) {
  std::lock_guard lock(file_state().mutex);
  for (const auto& c : configs) file_state().known.insert(c.id);
}

// Not owned: whoever installs the sink keeps it alive while it is installed.
std::atomic<events::EventSink*> g_sink{nullptr};
std::atomic<std::uint64_t> g_next_call{1};

// Two sides of the same race: `calls` maps a ticket to its (entry id, request id) while the call
// waits, `early` holds tickets cancelled before their call registered. Where both mutexes are
// needed, `calls_mutex` is taken first.
struct Tickets {
  std::mutex calls_mutex;
  std::map<std::string, std::pair<std::string, std::uint64_t>> calls;
  std::mutex early_mutex;
  std::set<std::string> early;
};
Tickets& tickets() {
  static auto* t = new Tickets();
  return *t;
}

std::mutex g_devaze_mutex;
// The links as last signalled; the overlay is told again when a new list differs from this one.
std::vector<DevazeLink> g_last_devaze;  // guarded by g_devaze_mutex

// The entries that belong in "servers.json". This machine's own server and the relayed ones live
// in the table alone.
bool stored_entry(const ServerEntry& e) { return e.config.id != kLocalId && !e.via; }

// The slots are moved out first, so the entry holds no waiting call by the time the first one is
// answered. A moved-from map has no promised content, hence the clear.
void fail_pending(ServerEntry& entry, const std::string& text) {
  auto pending = std::move(entry.pending);
  entry.pending.clear();
  for (auto& [id, slot] : pending) slot.send(std::unexpected(json(text)));
}

std::string lost_text(const ServerEntry& e) { return "lost the connection to " + e.config.name; }

// Leaves the task, the status and the generation alone: the connection task itself comes through
// here when it reports that it is no longer connected, and must go on running to retry.
void drop_connection_state(ServerEntry& entry) {
  entry.sender.reset();
  entry.link.reset();
  entry.forwards.clear();
  fail_pending(entry, lost_text(entry));
}

}  // namespace

// A copy, so the caller reads one consistent set without the lock even if other options are set
// meanwhile.
RegistryOptions registry_options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}

void set_registry_options(RegistryOptions options) {
  std::lock_guard lock(g_options_mutex);
  g_options = std::move(options);
}

// ------------------------------------------------------------ tasks

struct TaskHandle::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  // Set before the task starts, for a connection task only.
  std::string entry_id;
  std::uint64_t generation = 0;
};

namespace {

// The registry's tasks that have not ended.
struct LiveTasks {
  // Taken while the table lock may be held (a spawn, a stale_writer check), so nothing may ask for
  // the table lock while holding this one.
  std::mutex mutex;
  std::condition_variable ended;
  // Holding the state here keeps the strand and the signal alive for a running task whose handle
  // was dropped.
  std::set<std::shared_ptr<TaskHandle::State>> live;  // guarded by mutex
};
LiveTasks& live_tasks() {
  static auto* t = new LiveTasks();
  return *t;
}

void task_ended(const std::shared_ptr<TaskHandle::State>& state) {
  {
    std::lock_guard lock(live_tasks().mutex);
    live_tasks().live.erase(state);
  }
  // Wakes abort_all_and_wait after the lock is released, so the woken thread can take it at once.
  live_tasks().ended.notify_all();
}

}  // namespace

// The empty id marks the task as no connection task; running_connection_task passes over it.
TaskHandle TaskHandle::spawn(asio::awaitable<void> task) {
  return spawn_connection(std::move(task), std::string(), 0);
}

TaskHandle TaskHandle::spawn_connection(asio::awaitable<void> task, std::string id,
                                        std::uint64_t generation) {
  auto state = std::make_shared<State>(asio::make_strand(runtime::Runtime::global().executor()));
  state->entry_id = std::move(id);
  state->generation = generation;
  {
    std::lock_guard lock(live_tasks().mutex);
    // Listed before it is posted, so abort_all_and_wait also sees a task that has not begun.
    live_tasks().live.insert(state);
  }
  // Posted: a spawn on a strand that is idle would start the task at once on
  // this thread, which may hold the table lock the task takes first.
  asio::post(state->strand,
             [state, task = std::move(task)]() mutable { start_task(state, std::move(task)); });
  return TaskHandle(std::move(state));
}

// Runs on the strand. An abort is posted to the same strand after this, so by the time its signal
// is emitted the cancellation slot is connected; a signal emitted earlier would be lost.
void TaskHandle::start_task(const std::shared_ptr<State>& state, asio::awaitable<void> task) {
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   // The task leaves the live set however it ended, by return, abort or exception.
                   task_ended(state);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     // The normal end of an aborted task, so it is not logged. Other exceptions
                     // are logged and go no further.
                     if (err.code() == asio::error::operation_aborted) return;
                     log_line(std::string("[servers err] ") + err.what());
                   } catch (const std::exception& err) {
                     log_line(std::string("[servers err] ") + err.what());
                   }
                 }));
}

namespace {

// The connection task whose strand runs the caller, as (entry id,
// generation); none outside every connection task.
std::optional<std::pair<std::string, std::uint64_t>> running_connection_task() {
  std::lock_guard lock(live_tasks().mutex);
  for (const auto& state : live_tasks().live) {
    // Each task has a strand of its own, so at most one can match the calling thread.
    if (!state->entry_id.empty() && state->strand.running_in_this_thread())
      return std::make_pair(state->entry_id, state->generation);
  }
  return std::nullopt;
}

}  // namespace

// With the entry at generation 3, a task started in generation 2 is stale and the task of
// generation 3 is not. A caller outside every connection task, or in the task of another entry, is
// not stale either.
bool stale_writer(const ServerEntry& entry) {
  auto running = running_connection_task();
  return running && running->first == entry.config.id && running->second != entry.generation;
}

// A request only: it returns before the task has ended. The posted handler holds the state, so the
// handle may be dropped right after the call, as the callers here do.
void TaskHandle::abort() const {
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::abort_all_and_wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(live_tasks().mutex);
  // Remembers who was already aborted, so each task gets one signal although the loop passes over
  // it many times.
  std::set<std::shared_ptr<State>> aborted;
  while (!live_tasks().live.empty()) {
    // A task that ends may start another (a reload, an answer): abort each
    // new one as well.
    for (const auto& state : live_tasks().live) {
      if (aborted.insert(state).second) TaskHandle(state).abort();
    }
    // Tested after the aborts, so even a limit of zero asks every live task to end once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The wait releases the lock, which ending tasks need to remove themselves. It is cut to 50 ms
    // because a newly spawned task wakes nobody; the next pass finds and aborts it.
    live_tasks().ended.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

// Dropping the handle does not end the task, since the live set still holds its state.
void spawn_registry_work(asio::awaitable<void> task) { (void)TaskHandle::spawn(std::move(task)); }

// ------------------------------------------------------------ the table

std::unique_lock<std::mutex> servers_lock() { return std::unique_lock(table().mutex); }

std::vector<ServerEntry>& servers_table() { return table().entries; }

// The pointer is good while the lock is held and until the table gains or loses an entry, either
// of which may move the entries.
ServerEntry* find_entry(std::string_view id) {
  for (auto& e : table().entries) {
    if (e.config.id == id) return &e;
  }
  return nullptr;
}

// The task may start before the entry is in the table, so the caller keeps the table lock until it
// has put it there. A new entry that is on begins at generation 1, shown as connecting.
ServerEntry new_server_entry(Saved config) {
  ServerEntry entry;
  entry.config = std::move(config);
  close_server_connection(entry);
  return entry;
}

void close_server_connection(ServerEntry& entry) {
  stop_server_connection(entry);
  // An entry that is off has been stopped and stays disconnected, so callers may close any entry
  // without checking the switch.
  if (entry.config.off) return;
  entry.status = ServerStatus::Connecting;
  entry.task = TaskHandle::spawn_connection(run_server_connection(entry.config.id), entry.config.id,
                                            entry.generation);
}

void stop_server_connection(ServerEntry& entry) {
  // Comes with every stop, even when there is no task to abort. The abort is merely posted, and
  // the old task may still run a little.
  ++entry.generation;
  if (entry.task) entry.task->abort();
  entry.task.reset();
  // What the server last told (`facts`) and the sandbox state stay, so the view can still show the
  // release and the kind of a server that is down.
  fail_pending(entry, lost_text(entry));
  entry.sender.reset();
  entry.link.reset();
  entry.forwards.clear();
  entry.stage.reset();
  entry.error.reset();
  entry.refused = false;
  entry.fix.reset();
  entry.status = ServerStatus::Disconnected;
}

void fail_waiting_calls(ServerEntry& entry) { fail_pending(entry, lost_text(entry)); }

void set_server_state(std::string_view id, ServerStatus status, std::optional<ConnectStage> stage,
                      std::optional<std::string> error, std::optional<ssh::Fix> fix, bool refused) {
  {
    auto lock = servers_lock();
    ServerEntry* e = find_entry(id);
    // An old connection's word comes after its entry moved on: dropped.
    if (!e || stale_writer(*e)) return;
    // Worked out before `error` is moved into the entry below, which would leave nothing
    // dependable to test. The same holds for `refused`.
    const bool recheck = status == ServerStatus::Disconnected && id != kLocalId && error;
    e->status = status;
    e->stage = stage;
    e->refused = refused && error;
    e->error = std::move(error);
    e->fix = std::move(fix);
    if (status != ServerStatus::Connected) {
      // A failed connection to another machine may mean the network changed. This machine's own
      // server tells nothing about that, and neither does a disconnect without an error.
      if (recheck) relay_bridge::nudge_network_check(false);
      // Connecting counts as leaving too: waiting calls fail at once instead of hanging on a link
      // that is gone.
      drop_connection_state(*e);
    }
  }
  // After the lock's scope has closed: the views take the same lock, and it is not recursive.
  emit_servers_changed();
}

namespace {

// This machine's server told its live state once, when its link opened: a
// page loaded since then (a reload, the window started again) asks anew.
asio::awaitable<void> push_local_live_state() {
  auto answer = co_await call_server(std::string(kLocalId), "live_state", json(nullptr));
  if (!answer) co_return;
  // Read after the wait, since the sink may have been replaced or removed while the call was under
  // way.
  events::EventSink* sink = installed_event_sink();
  if (!sink) co_return;
  sink->emit("server_event", json{{"event", "live_state"},
                                  {"payload", std::move(*answer)},
                                  {"server", std::string(kLocalId)}});
}

}  // namespace

void reconnect_all_servers() {
  {
    auto lock = servers_lock();
    for (auto& e : table().entries) {
      // Entries that are off pass through here as well and simply stay stopped.
      if (e.config.id != kLocalId) close_server_connection(e);
    }
  }
  emit_servers_changed();
  // Needs a task of its own because this function does not wait, while the question to the local
  // server does.
  spawn_registry_work(push_local_live_state());
}

// ------------------------------------------------------------ views

std::string server_default_name(const Saved& config) {
  return machines::server_default_name(
      config.ssh ? std::optional<std::string>(config.ssh->dest) : std::nullopt, config.url);
}

namespace {

bool desktop_app(const ServerEntry& e) {
  if (!e.facts) return false;
  // A server that does not say whether it is an app is judged by its dictation instead: `app`
  // absent with dictation true counts as one, an explicit false does not. A release rules it out
  // in both cases.
  const bool app = e.facts->app.value_or(e.facts->dictation);
  return app && !e.facts->release;
}

std::optional<BoatState> boat_state(const ServerEntry& e,
                                    std::chrono::sys_time<std::chrono::nanoseconds> now) {
  if (!e.sandbox || e.sandbox->hidden) return std::nullopt;
  const SandboxState& s = *e.sandbox;
  BoatState out;
  out.phase = s.phase;
  out.note = s.note;
  if (s.stops_at) {
    out.stops_at = format_rfc3339_offset(*s.stops_at);
    const auto ahead = *s.stops_at - now;
    // The warning covers the last 600 seconds, both ends included: a stop 600 s ahead warns, one
    // 601 s ahead or already past does not. The stop time is shown either way.
    out.warning = s.phase == BoatPhase::Running && e.status == ServerStatus::Connected &&
                  s.stop_watch && ahead >= std::chrono::nanoseconds(0) &&
                  ahead <= std::chrono::seconds(600);
  }
  return out;
}

// The order decides: a cloud entry is shown as cloud whatever system it runs, then a sandbox as
// boat, and only then does the operating system count.
ServerKind kind_of(const ServerEntry& e) {
  if (e.config.cloud) return ServerKind::Cloud;
  if (e.config.boat) return ServerKind::Boat;
  // What the server itself told goes before the system saved in its config, which serves until the
  // first answer.
  std::optional<std::string> os = e.facts && e.facts->os ? e.facts->os : e.config.os;
  if (os == "windows") return ServerKind::Windows;
  if (os == "macos") return ServerKind::Mac;
  if (os == "linux") return ServerKind::Linux;
  // With no known system, a desktop app that is not a dev one is taken for a Mac.
  return desktop_app(e) && !e.facts->dev ? ServerKind::Mac : ServerKind::Server;
}

}  // namespace

ServerView server_view(const ServerEntry& e) {
  return server_view(
      e, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

ServerView server_view(const ServerEntry& e, std::chrono::sys_time<std::chrono::nanoseconds> now) {
  ServerView v;
  v.id = e.config.id;
  v.name = e.config.name;
  // Compared with the default each time and not stored, so a name set back to the default counts
  // as unnamed again.
  v.named = e.config.name != server_default_name(e.config);
  v.url = e.config.url;
  if (e.config.ssh) v.ssh = ssh::ssh_login_command(*e.config.ssh);
  v.on = !e.config.off;
  v.status = e.status;
  v.stage = e.stage;
  v.error = e.error;
  v.fix = e.fix;
  if (e.facts) v.release = e.facts->release;
  v.beta = e.config.beta;
  // A relayed entry is shown without a latest release.
  if (!e.via) v.latest = latest_release(e);
  v.app = desktop_app(e) && !e.facts->dev;
  v.transcription = e.facts && (e.facts->dictation || e.facts->transcription);
  v.restarting = e.restarting || (e.facts && e.facts->stale);
  v.boat = boat_state(e, now);
  v.cloud = e.config.cloud.has_value();
  if (e.via) v.via = e.via->first;
  v.kind = kind_of(e);
  return v;
}

void mark_server_ended(std::string_view name) {
  {
    auto lock = servers_lock();
    ServerEntry* e = find_entry(name);
    // `name` is matched against entry ids. Without a sender the entry holds no connection that
    // could have ended, and an old task must not mark the connection that followed its own.
    if (e && e->sender && !stale_writer(*e)) e->ended = true;
  }
  emit_servers_changed();
}

// Built under one lock, so the list shows the table at a single moment.
std::vector<ServerView> servers_snapshot() {
  auto lock = servers_lock();
  std::vector<ServerView> out;
  for (const auto& e : table().entries) out.push_back(server_view(e));
  return out;
}

std::optional<ServerView> local_server_view() {
  auto lock = servers_lock();
  if (ServerEntry* e = find_entry(kLocalId)) return server_view(*e);
  return std::nullopt;
}

std::expected<ServerView, std::string> find_server_view(std::string_view id) {
  auto lock = servers_lock();
  if (ServerEntry* e = find_entry(id)) return server_view(*e);
  return std::unexpected(std::string("the server was removed meanwhile"));
}

std::vector<DevazeLink> devaze_link_list() {
  auto lock = servers_lock();
  std::vector<DevazeLink> out;
  for (const auto& e : table().entries) {
    // Relayed entries and this machine's own server are left out, as is a server whose address and
    // token are not there yet.
    if (e.config.id == kLocalId || e.via || e.status != ServerStatus::Connected || !e.link)
      continue;
    out.push_back(DevazeLink{e.config.id, e.config.name, e.link->first, e.link->second});
  }
  return out;
}

std::optional<std::string> server_name_taken(std::string_view name,
                                             std::optional<std::string_view> except) {
  for (const auto& e : table().entries) {
    if (!stored_entry(e)) continue;
    // `except` is the entry being renamed, so giving it the name it already has is no clash.
    if (e.config.name == name && (!except || e.config.id != *except))
      return "another server is already named " + std::string(name) + " \u2014 pick another name";
  }
  return std::nullopt;
}

std::vector<std::string> prune_relayed_servers() {
  // Collected in full before anything is erased, because a carrier may stand behind its relayed
  // entries in the table. If "a" is off, an entry whose via id is "a" goes.
  std::set<std::string> kept;
  for (const auto& e : table().entries) {
    if (!e.via && !e.config.off) kept.insert(e.config.id);
  }
  std::vector<std::string> removed;
  std::erase_if(table().entries, [&](ServerEntry& e) {
    if (!e.via || kept.contains(e.via->first)) return false;
    if (e.task) e.task->abort();
    removed.push_back(e.config.id);
    return true;
  });
  return removed;
}

void reset_relay_twins(std::string_view token) {
  const std::string key = machines::server_identity(token);
  for (auto& e : table().entries) {
    // An entry that has told no facts yet cannot be matched and is left as it is.
    if (!e.via || !e.facts || e.facts->identity != key) continue;
    // Whatever the aborted task still writes is an old generation's.
    ++e.generation;
    if (e.task) e.task->abort();
    e.task.reset();
    fail_pending(e, lost_text(e));
    e.sender.reset();
    e.link.reset();
    // Marks the entry as retired, so its disconnected state is not taken for a link waiting to be
    // retried.
    e.superseded = true;
    e.status = ServerStatus::Disconnected;
  }
}

// ------------------------------------------------------------ events

void install_event_sink(events::EventSink* sink) { g_sink = sink; }
events::EventSink* installed_event_sink() { return g_sink; }

void emit_servers_changed() {
  // Read once, so both events go to the same sink even if another is installed in between.
  if (events::EventSink* sink = g_sink) {
    // Taken and sent as one step: two changes at once must not send their
    // lists out of order, which would leave the older one shown last.
    static std::mutex emit_order;
    // Taken before the table lock that the snapshots need, so calling this with the table lock
    // held would deadlock.
    std::lock_guard order(emit_order);
    json views = json::array();
    for (const auto& v : servers_snapshot()) views.push_back(::nolm::json::to_json(v));
    sink->emit("servers_changed", views);
    auto local = local_server_view();
    // Null tells the page that the table has no local entry.
    sink->emit("local_server_changed", local ? ::nolm::json::to_json(*local) : json(nullptr));
  }
  auto links = devaze_link_list();
  {
    std::lock_guard lock(g_devaze_mutex);
    // Compared and replaced under one lock, so of two threads with the same new list one signals.
    // A change that leaves the links alone, such as a new stage, ends here. This part also runs
    // without a sink.
    if (links == g_last_devaze) return;
    g_last_devaze = std::move(links);
  }
  spawn_registry_work(signal_devaze_links());
}

asio::awaitable<void> signal_devaze_links() {
  runtime::Command command;
  // The macOS tool posts a notification that carries no data; a listener learns that the links
  // changed, not what they are.
  command.argv = {"notifyutil", "-p", "com.tarvel.nolm.devaze.links"};
  command.env = runtime::Environment::current();
  command.std_in = runtime::Stdio::null();
  command.std_out = runtime::Stdio::null();
  command.std_err = runtime::Stdio::null();
  // Where nothing posts or listens for the notice, the program is missing.
  auto started = runtime::ChildProcess::spawn(co_await asio::this_coro::executor, command);
  if (!started) co_return;
  auto ended = co_await started->wait();
  (void)ended;
}

// ------------------------------------------------------------ servers.json

namespace {

// Saving needs a sink even when none is installed, hence the global one as fallback.
events::EventSink& persist_sink() {
  if (events::EventSink* sink = g_sink) return *sink;
  return events::EventSink::global();
}

// Only where and whether it connects; a name or any other field changes in place.
bool restarts_connection(const Saved& before, const Saved& after) {
  return before.url != after.url || before.ssh != after.ssh || before.off != after.off;
}

}  // namespace

namespace {

// The table's stored entries, in order.
std::vector<Saved> stored_configs() {
  auto lock = servers_lock();
  std::vector<Saved> configs;
  for (const auto& e : table().entries) {
    if (stored_entry(e)) configs.push_back(e.config);
  }
  return configs;
}

std::optional<std::string> unreadable_file() {
  std::lock_guard lock(file_state().mutex);
  return file_state().unreadable;
}

void set_unreadable(std::optional<std::string> why) {
  std::lock_guard lock(file_state().mutex);
  file_state().unreadable = std::move(why);
}

// Entries on disk that this process never knew: another process added them.
std::vector<Saved> added_elsewhere(const std::vector<Saved>& on_disk,
                                   const std::vector<Saved>& configs) {
  std::lock_guard lock(file_state().mutex);
  std::vector<Saved> added;
  for (const auto& c : on_disk) {
    const bool listed =
        std::any_of(configs.begin(), configs.end(), [&](const Saved& k) { return k.id == c.id; });
    if (!listed && !file_state().known.contains(c.id)) added.push_back(c);
  }
  return added;
}

void append_configs(const std::vector<Saved>& configs) {
  auto lock = servers_lock();
  for (const auto& c : configs) {
    // Looked up again, as the table may have changed since the list was made; an entry already
    // there keeps its connection.
    if (!find_entry(c.id)) table().entries.push_back(new_server_entry(c));
  }
}

bool written_once(const std::string& id) {
  std::lock_guard lock(file_state().mutex);
  return file_state().known.contains(id);
}

// The table in line with the file; the ids of the entries that went. An
// entry this process added and has not written yet is not on disk: it was
// not removed elsewhere, so it stays.
std::vector<std::string> reconcile(const std::vector<Saved>& read) {
  auto lock = servers_lock();
  auto& entries = table().entries;
  std::vector<std::string> removed;
  std::erase_if(entries, [&](ServerEntry& e) {
    // Relayed entries and the local one are never in the file, so their absence from it means
    // nothing.
    if (!stored_entry(e)) return false;
    const bool kept =
        std::any_of(read.begin(), read.end(), [&](const Saved& c) { return c.id == e.config.id; });
    // Gone from disk but once known means removed elsewhere.
    if (kept || !written_once(e.config.id)) return false;
    if (e.task) e.task->abort();
    fail_pending(e, lost_text(e));
    removed.push_back(e.config.id);
    return true;
  });
  for (const auto& c : read) {
    ServerEntry* e = find_entry(c.id);
    if (!e) {
      entries.push_back(new_server_entry(c));
    } else if (e->config != c) {
      const bool restart = restarts_connection(e->config, c);
      // The new config goes in before the restart, which reads the off switch from it. A mere
      // rename updates the entry and keeps its link.
      e->config = c;
      if (restart) close_server_connection(*e);
    }
  }
  // Comes after the configs are updated, so relayed entries also go when the file has just removed
  // their carrier or switched it off.
  for (auto& id : prune_relayed_servers()) removed.push_back(std::move(id));
  for (auto& e : entries) {
    if (!e.restart_mark) continue;
    // Cleared first, so one mark gives one restart. It works even where the file changed nothing
    // about the entry.
    e.restart_mark = false;
    close_server_connection(e);
  }
  return removed;
}

}  // namespace

asio::awaitable<Result<>> persist_servers() {
  std::vector<Saved> configs = stored_configs();
  auto guard = co_await machines::servers_file_lock();
  if (!guard) co_return std::unexpected(guard.error());
  // Checked before reading: after a failed read the table may lack entries the file holds, and
  // writing it would lose them. A reload that succeeds lifts this.
  if (auto why = unreadable_file())
    co_return std::unexpected("servers.json could not be read: " + *why);
  auto on_disk = co_await machines::read_servers();
  if (!on_disk) {
    set_unreadable(on_disk.error());
    co_return std::unexpected("servers.json could not be read: " + on_disk.error());
  }
  std::vector<Saved> added = added_elsewhere(*on_disk, configs);
  for (const auto& c : added) configs.push_back(c);
  // Covers the table's own entries too: once an id is known, a later reload that misses it on disk
  // treats it as removed.
  know_ids(configs);
  if (!added.empty()) {
    append_configs(added);
    emit_servers_changed();
  }
  // The file lock is held from the read to the end of this write, so another holder of it cannot
  // slip a change in between.
  co_return co_await machines::save_servers(configs, persist_sink());
}

asio::awaitable<void> reload_servers_from_disk() {
  // Under the file's lock: a write of this process between marking its ids
  // written and writing them must not be read half done.
  auto guard = co_await machines::servers_file_lock();
  if (!guard) {
    log_line("[servers reload err] " + guard.error());
    co_return;
  }
  auto read = co_await machines::read_servers();
  if (!read) {
    log_line("[servers reload err] " + read.error());
    co_return;
  }
  // Lets persist_servers write again, now that the table is about to match the file.
  set_unreadable(std::nullopt);
  know_ids(*read);
  std::vector<std::string> removed = reconcile(*read);
  // Done after reconcile has released the table lock, which must not be held across a wait.
  for (const auto& id : removed) co_await machines::remove_server_cache(id);
  emit_servers_changed();
}

asio::awaitable<void> load_servers_into_table() {
  auto read = co_await machines::read_servers();
  if (!read) {
    log_line("[servers read err] " + read.error());
    // Stops a later save from replacing a file that could not be read with a table that lacks its
    // entries.
    set_unreadable(read.error());
    co_return;
  }
  know_ids(*read);
  append_configs(*read);
  emit_servers_changed();
}

// ------------------------------------------------------------ requests

std::pair<std::uint64_t, std::string> server_call_frame(std::string_view command,
                                                        const json& args) {
  const std::uint64_t id = g_next_call.fetch_add(1);
  // Compact, keys in byte order: "args", "cmd", "id".
  return {id, json{{"id", id}, {"cmd", command}, {"args", args}}.dump()};
}

std::string reply_error_text(const json& error) {
  return error.is_string() ? error.get<std::string>() : error.dump();
}

CallTicket::~CallTicket() {
  // A ticket that was moved from is empty, so the entry is erased once, by the last holder. If a
  // cancel has already taken it, the erase finds nothing.
  if (ticket_.empty()) return;
  std::lock_guard lock(tickets().calls_mutex);
  tickets().calls.erase(ticket_);
}

// Looks for an early cancel and registers under one holding of `calls_mutex`. A cancel therefore
// finds the call or has left its mark before this looks; it cannot fall between the two.
std::optional<CallTicket> register_call_ticket(const std::string& ticket, const std::string& id,
                                               std::uint64_t request) {
  std::lock_guard calls(tickets().calls_mutex);
  {
    std::lock_guard early(tickets().early_mutex);
    // The mark is used up here: it cancels one call, and the same ticket could register
    // afterwards.
    if (tickets().early.erase(ticket)) return std::nullopt;
  }
  tickets().calls[ticket] = {id, request};
  return CallTicket(ticket);
}

void cancel_call_ticket(const std::string& ticket) {
  std::optional<std::pair<std::string, std::uint64_t>> call;
  {
    std::lock_guard calls(tickets().calls_mutex);
    auto it = tickets().calls.find(ticket);
    if (it == tickets().calls.end()) {
      std::lock_guard early(tickets().early_mutex);
      // Keeps the set at 64 or fewer, since a cancel that comes after its call ended also leaves a
      // mark that nobody collects. With 64 held, the next cancel drops them all and leaves just
      // its own.
      if (tickets().early.size() > 63) tickets().early.clear();
      tickets().early.insert(ticket);
      return;
    }
    call = it->second;
    // Taken out before the lock is released, so a second cancel of this ticket cannot reach the
    // same call. The table lock is taken only after that, so the two are not held together.
    tickets().calls.erase(it);
  }
  auto lock = servers_lock();
  ServerEntry* e = find_entry(call->first);
  if (!e) return;
  auto slot = e->pending.find(call->second);
  // The answer came first or the link already failed the call; there is nothing left to cancel.
  if (slot == e->pending.end()) return;
  auto sender = std::move(slot->second);
  e->pending.erase(slot);
  sender.send(std::unexpected(json(kCancelled)));
  // The caller has its failure by now; this tells the server to stop working on it, if a link is
  // still there.
  if (e->sender) e->sender->push(json{{"cancel", call->second}}.dump());
}

// ------------------------------------------------------------ tests

void reset_registry_for_tests() {
  // Holds the entries until the tasks have ended, so they are destroyed outside the table lock.
  std::vector<ServerEntry> gone;
  auto take_table = [&] {
    auto lock = servers_lock();
    for (auto& e : table().entries) {
      // Calls that wait for an answer are failed first, since a task waiting on one could
      // otherwise go on waiting.
      fail_pending(e, lost_text(e));
      gone.push_back(std::move(e));
    }
    table().entries.clear();
  };
  take_table();
  // Tasks still running would reach the test's sink, folders and servers
  // after it tore them down: every one ends first, those of entries taken
  // out of the table before too.
  if (!TaskHandle::abort_all_and_wait(std::chrono::seconds(60)))
    log_line("[servers err] a task of the registry did not end within 60 s of its reset");
  // A task that ran on while the table was taken may have put an entry back.
  take_table();
  gone.clear();
  stop_presence_for_tests();
  reset_cloud_state_for_tests();
  // Removed after the tasks have been told to end and waited for, so their last events still find
  // a sink.
  install_event_sink(nullptr);
  {
    std::lock_guard lock(file_state().mutex);
    file_state().known.clear();
    file_state().unreadable.reset();
  }
  {
    std::lock_guard lock(g_devaze_mutex);
    g_last_devaze.clear();
  }
  {
    // Both locks are held to the end of the block, in the same order as in the ticket functions.
    std::lock_guard calls(tickets().calls_mutex);
    tickets().calls.clear();
    std::lock_guard early(tickets().early_mutex);
    tickets().early.clear();
  }
}

}  // namespace nolm::servers
