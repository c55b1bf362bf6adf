#pragma once
// The desktop app's live table of servers: one entry per server it talks
// to (the stored ones, this machine's own "local" server), each joining its
// stored record with the live state of its connection. One plain lock
// guards the table, held only for short steps, never across a wait and
// never while an event is emitted. Only the area includes this header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "protocol/summaries.h"
#include "runtime/oneshot.h"
#include "server_registry/link_queue.h"
#include "server_registry/machine_times.h"
#include "server_registry/records.h"

namespace nolm::events {
class EventSink;
}

namespace nolm::servers {

using nlohmann::json;
using Saved = machines::ServerConfig;
using Welcome = machines::Welcome;

// A server's answer: its "ok" value, or the failure's value (a text for
// every failure made here).
using Reply = std::expected<json, json>;

// What the tests set small; the defaults are the program's.
struct RegistryOptions {
  std::chrono::milliseconds retry_base{1000};
  std::chrono::milliseconds retry_cap{10000};
  std::chrono::milliseconds read_limit{45000};
  std::chrono::milliseconds ping_every{15000};
  std::chrono::milliseconds local_wait{20000};   // a call to "local" waits for its link
  std::chrono::milliseconds local_pause{500};    // between passes of the local path
  std::chrono::milliseconds carrier_poll{1000};  // a relayed entry whose carrier is down
  std::filesystem::path executable;              // the one the local path starts
  bool start_local = true;                       // see StartOptions
  // Whether the published releases are read (each connection, at most an
  // hour old): the desktop app's; tests leave the network alone.
  bool read_releases = false;
  MachineTimes times;
};
RegistryOptions registry_options();
void set_registry_options(RegistryOptions options);

// A task of the registry (a connection task, or work nobody waits for),
// started on a strand of its own; abort() ends it wherever it waits.
class TaskHandle {
 public:
  static TaskHandle spawn(asio::awaitable<void> task);
  // A connection task of entry `id` in its `generation`: what it writes of
  // the entry is dropped once the entry has moved on (stale_writer).
  static TaskHandle spawn_connection(asio::awaitable<void> task, std::string id,
                                     std::uint64_t generation);
  void abort() const;
  // Aborts every task spawned so that has not ended, those they start
  // meanwhile too, and waits until all ended; false when some did not end
  // within `limit`. From a thread outside the runtime only (tests: nothing
  // of the registry may outlive its reset).
  static bool abort_all_and_wait(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void start_task(const std::shared_ptr<State>& state, asio::awaitable<void> task);
  std::shared_ptr<State> state_;
};

struct PortForward;  // forwards.cpp

struct ServerEntry {
  Saved config;
  std::optional<std::string> error;
  bool refused = false;  // the error is the server's own refusal of our hello
  std::optional<std::pair<std::string, std::string>> link;  // (address, token) while connected
  std::optional<std::pair<std::string, std::string>> via;   // (via id, its id there)
  std::optional<Welcome> facts;
  std::optional<SandboxState> sandbox;
  std::optional<ssh::Fix> fix;
  std::map<std::uint64_t, runtime::OneshotSender<Reply>> pending;
  std::optional<LinkSender> sender;
  std::optional<TaskHandle> task;
  // Dev-server forwards by remote port, dropped (and so stopped) when the
  // entry leaves the connected state.
  std::map<std::uint16_t, std::shared_ptr<PortForward>> forwards;
  ServerStatus status = ServerStatus::Disconnected;
  std::optional<ConnectStage> stage;
  bool restarting = false;  // it said so to an update; cleared by a new connection
  // A connection to restart at the next reload of "servers.json".
  bool restart_mark = false;
  // A relayed entry that reaches a server also reached otherwise (or this
  // machine's own): retired, with no connection task.
  bool superseded = false;
  // Its connection ended with the ended outcome (mark_server_ended).
  bool ended = false;
  // Counts the connection tasks: each stop or restart begins the next, so
  // an aborted task that runs on until its abort lands writes nothing.
  std::uint64_t generation = 0;
};

// True when the caller runs in a connection task of `entry` of an earlier
// generation (its abort posted, not yet landed). With the lock held.
bool stale_writer(const ServerEntry& entry);

inline constexpr const char* kLocalId = "local";

// The table and its lock. A lookup takes the first entry of that id.
std::unique_lock<std::mutex> servers_lock();
// Runs `f` with the table locked and answers what it answers; coroutines
// take the lock so, in plain functions only, never across a co_await.
template <class F>
auto with_servers(F&& f) {
  auto lock = servers_lock();
  return f();
}
std::vector<ServerEntry>& servers_table();     // with servers_lock held
ServerEntry* find_entry(std::string_view id);  // with servers_lock held

// A new entry for the config; its connection task starts unless it is off.
ServerEntry new_server_entry(Saved config);
// Tears the connection down (task aborted, waiting calls failed with "lost
// the connection to {name}", queue and link dropped) and, unless the entry
// is off, starts a fresh task. With the lock held; the caller emits.
void close_server_connection(ServerEntry& entry);
// The same, and no fresh task: the entry waits, disconnected, until a
// later close starts one (a resume brings its machine back first).
void stop_server_connection(ServerEntry& entry);
// Fails the entry's waiting calls with "lost the connection to {name}".
void fail_waiting_calls(ServerEntry& entry);
// Records an outcome of the connection; leaving connected drops the link,
// sender and waiting calls. An unknown id is ignored. Emits.
void set_server_state(std::string_view id, ServerStatus status, std::optional<ConnectStage> stage,
                      std::optional<std::string> error, std::optional<ssh::Fix> fix,
                      bool refused = false);
// Restarts every link but this machine's, whose live state is asked again
// and handed on as its "live_state" event.
void reconnect_all_servers();

// Views, in table order, built under one holding of the lock.
ServerView server_view(const ServerEntry& entry);
// The same at `now` (the sandbox's stop warning is the only use of the time).
ServerView server_view(const ServerEntry& entry,
                       std::chrono::sys_time<std::chrono::nanoseconds> now);
std::vector<ServerView> servers_snapshot();
std::optional<ServerView> local_server_view();
std::expected<ServerView, std::string> find_server_view(std::string_view id);
std::string server_default_name(const Saved& config);
std::vector<DevazeLink> devaze_link_list();
// Tells the overlay that the list changed; its outcome is dropped.
asio::awaitable<void> signal_devaze_links();

// "another server is already named {} — pick another name", with the lock
// held; "local" and relayed entries are not counted.
std::optional<std::string> server_name_taken(std::string_view name,
                                             std::optional<std::string_view> except);

// Entries relayed through a server that is gone or off go; their ids.
std::vector<std::string> prune_relayed_servers();  // with the lock held

// Every relayed entry whose server told the identity of `token`'s server
// (server_identity) is closed: its task aborted, its waiting calls failed
// with "lost the connection to {name}", queue and link dropped, superseded
// and disconnected; its error, fix, stage and forwards stay. With the lock
// held; nothing is emitted.
void reset_relay_twins(std::string_view token);

// The first entry of that id, when it holds a connection, is marked ended;
// both change events go out in every case.
void mark_server_ended(std::string_view name);

// "servers_changed" and "local_server_changed" on the installed sink.
void emit_servers_changed();
void install_event_sink(events::EventSink* sink);
events::EventSink* installed_event_sink();

// Writes the stored entries to "servers.json" under the servers-file lock.
// Entries another process added to the file since this table last read it
// are kept (appended, and into the table); an entry this table removed
// stays removed. Refused while the file could not be read: "servers.json
// could not be read: {}", until a reload reads it.
asio::awaitable<Result<>> persist_servers();
// The table in line with "servers.json": new entries appended, changed ones
// restarted, removed ones gone (with their cache files). An unreadable
// file changes nothing and is logged "[servers reload err] {}".
asio::awaitable<void> reload_servers_from_disk();
// Loads "servers.json" at start; an unreadable one leaves the table
// without its entries and blocks persists (see persist_servers).
asio::awaitable<void> load_servers_into_table();
// Requests. The frame {"id", "cmd", "args"}, in that order, with the next
// id (first 1).
std::pair<std::uint64_t, std::string> server_call_frame(std::string_view command, const json& args);
// Sends the command and waits for the answer: for `limit` when one is given
// ("{} did not answer in time"), else until it comes, the link ends (its
// waiting calls fail) or the ticket is cancelled. A long answer (a model
// downloaded on another machine over a slow link) is still an answer. See
// the link for the failure texts.
asio::awaitable<Reply> call_server(std::string id, std::string command, json args,
                                   std::optional<std::string> ticket = std::nullopt,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);
// A failure's text: the text itself, anything else as compact JSON.
std::string reply_error_text(const json& error);

// The failure of a call or an add that was cancelled; the page shows nothing
// for it (isCancelled in web/src/bridge/errors.ts).
inline constexpr std::string_view kCancelled = "cancelled";

// The failure of a change or a request for an id the table does not hold.
inline constexpr std::string_view kNoSuchServer = "no such server";

// Call tickets: a cancel before the call registers makes it fail at once
// with "cancelled"; a cancel while it waits fails it and sends {"cancel": id}.
class CallTicket {
 public:
  explicit CallTicket(std::string ticket) : ticket_(std::move(ticket)) {}
  CallTicket(CallTicket&& other) noexcept : ticket_(std::move(other.ticket_)) {
    other.ticket_.clear();
  }
  CallTicket& operator=(CallTicket&&) = delete;
  ~CallTicket();

 private:
  std::string ticket_;
};
std::optional<CallTicket> register_call_ticket(const std::string& ticket, const std::string& id,
                                               std::uint64_t request);
void cancel_call_ticket(const std::string& ticket);

// The calls of this machine's server that the desktop window answers
// ("selected_session", "show_session"): none for a call it leaves to the
// registry. Installed once by the shell, before the registry starts;
// without it those calls answer "Nolm is not ready yet.".
using WindowCalls = std::optional<std::expected<json, std::string>> (*)(std::string_view command,
                                                                        const json& args);
void install_window_calls(WindowCalls calls);

// The six dictation calls ("start_transcription" and the rest), answered by
// the desktop app's recorder. Installed once by the shell; without it (no
// recorder in this process) they answer "Dictation is not ready yet.".
using DictationCalls = asio::awaitable<std::expected<json, std::string>> (*)(std::string command,
                                                                             json args);
void install_dictation_calls(DictationCalls calls);

// Work of the registry that nobody waits for (answers, follow-ups,
// expiries), started as a task of the registry.
void spawn_registry_work(asio::awaitable<void> task);

// Clears the table and the process-wide state, the event sink included,
// once every task of the registry has ended (tests).
void reset_registry_for_tests();

}  // namespace nolm::servers
