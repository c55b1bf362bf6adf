/*
 * Keeps the cloud switch, the cloud key and the saved transcripts of cloud sessions. set_cloud_on
 * and set_cloud_key hold one async lock while they work and share apply_cloud_settings, which
 * saves the switch first and then brings the cloud entries of the server table in line. Once the
 * lock is released, emit_cloud_changed reads the state afresh and sends it, so listeners get what
 * was stored and not what was asked for. Transcripts are JSON files whose path is built from two
 * checked ids, and the machine operations answer with a fixed error text.
 */
#include "servers/cloud.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unicode.h"
#include "cloud/cloud_client.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "servers/registry.h"
#include "settings/settings.h"
#include "store/credentials.h"
#include "store/data_dir.h"
#include "store/durable_write.h"
#include "store/json_file.h"

namespace nolm::servers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCloud = "cloud machines are not available in this build yet.";
constexpr const char* kNoSandbox = "sandbox machines are not available in this build yet.";

struct CloudState {
  // Serialises every change of the cloud settings and the known machines.
  runtime::AsyncMutex lock;
  std::atomic<std::uint64_t> generation{0};
  // Separate from the async lock, so reading the status never waits for a settings change in
  // progress.
  std::mutex error_lock;
  std::optional<std::string> last_error;  // guarded by error_lock
};

// Created on first use and never deleted, so coroutines that are still running at exit don't meet
// a destroyed lock.
CloudState& cloud() {
  static auto* state = new CloudState();
  return *state;
}

events::EventSink& cloud_sink() {
  events::EventSink* sink = installed_event_sink();
  return sink ? *sink : events::EventSink::global();
}

void clear_cloud_error() {
  auto& c = cloud();
  std::lock_guard lock(c.error_lock);
  c.last_error.reset();
}

// A file name part: ASCII letters, digits, "-" and "_", not empty.
bool transcript_name(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

bool find_cloud_machine(std::string_view id) {
  return with_servers([&] {
    ServerEntry* entry = find_entry(id);
    // The id is compared once more because only an exact match may count, however find_entry
    // matched.
    return entry && entry->config.id == id && entry->config.cloud.has_value();
  });
}

asio::awaitable<CloudStatus> read_cloud_info() {
  CloudStatus info;
  info.on = (co_await settings::load_settings()).nolmCloud;
  auto key = co_await store::read_credential(kCloudCredential);
  // A failed read, no stored key and a key of nothing but white space all come out as not keyed.
  info.keyed = key && *key && !trim_white_space(**key).empty();
  auto& c = cloud();
  // Taken after the last co_await: a std::mutex must not be held while a coroutine is suspended.
  std::lock_guard lock(c.error_lock);
  info.error = c.last_error;
  co_return info;
}

asio::awaitable<void> emit_cloud_changed() {
  const CloudStatus info = co_await read_cloud_info();
  cloud_sink().emit("cloud_changed", ::nolm::json::to_json(info));
}

// The caller must hold the cloud lock. This function doesn't take it, since set_cloud_key already
// holds it when it calls here. When saving the setting fails, no entry has been touched yet.
asio::awaitable<Result<>> apply_cloud_settings(bool on) {
  // A refresh running meanwhile starts over.
  cloud().generation.fetch_add(1);
  settings::Change change = [on](settings::AppSettings& s) { s.nolmCloud = on; };
  auto saved = co_await settings::update_settings(std::move(change));
  if (!saved) co_return std::unexpected(saved.error());
  const bool changed = with_servers([&] {
    bool any = false;
    for (ServerEntry& entry : servers_table()) {
      // Skips entries already in the wanted state. With on = true, an entry with off = false is
      // left alone, while one with off = true is switched and has its connection closed.
      if (!entry.config.cloud || entry.config.off == !on) continue;
      entry.config.off = !on;
      close_server_connection(entry);
      any = true;
    }
    return any;
  });
  // The list is written only if an entry flipped. When that write fails, the saved setting and the
  // flipped entries stay as they are and the servers event is not sent.
  if (changed) {
    auto persisted = co_await persist_servers();
    if (!persisted) co_return std::unexpected(persisted.error());
  }
  emit_servers_changed();
  co_return Result<>{};
}

asio::awaitable<Result<>> set_cloud_on(bool on) {
  {
    // The inner scope ends before the event goes out, so the reads behind emit_cloud_changed hold
    // up no other change.
    auto held = co_await cloud().lock.lock();
    auto applied = co_await apply_cloud_settings(on);
    if (!applied) co_return std::unexpected(applied.error());
  }
  co_await emit_cloud_changed();
  if (on) spawn_registry_work(refresh_cloud_if_stale());
  co_return Result<>{};
}

// A blank key clears the stored one and leaves the switch alone. Any other key must first list the
// account's machines, so a key the service refuses is never stored; once stored, it also switches
// the cloud on.
asio::awaitable<Result<>> set_cloud_key(std::string key) {
  const std::string trimmed(trim_white_space(key));
  // Checked before the lock, so a slow service holds nobody up. Its texts
  // never carry the key.
  cloud::Listing listing;
  if (!trimmed.empty()) {
    auto listed = co_await cloud::list_cloud_machines(trimmed);
    if (!listed) co_return std::unexpected(listed.error());
    listing = std::move(*listed);
  }
  {
    auto held = co_await cloud().lock.lock();
    // Stays nullopt for a blank key, so the store is told of no key and not of an empty one.
    std::optional<std::string> stored;
    if (!trimmed.empty()) stored = trimmed;
    auto saved = co_await store::store_credential(kCloudCredential, std::move(stored));
    if (!saved) co_return std::unexpected(saved.error());
    clear_cloud_error();
    if (!trimmed.empty()) {
      // Calls the inner function because set_cloud_on would wait for the lock held here. The key
      // is already stored if this fails.
      auto applied = co_await apply_cloud_settings(true);
      if (!applied) co_return std::unexpected(applied.error());
    }
    sync_cloud_machines(listing);
  }
  co_await emit_cloud_changed();
  co_return Result<>{};
}

void sync_cloud_machines(const cloud::Listing& listing) {
  // Its failures are its own to log; so is its absence.
  const bool known = with_servers([] {
    for (const ServerEntry& entry : servers_table())
      if (entry.config.cloud) return true;
    return false;
  });
  if (!listing.machines.empty() || known)
    log_line(
        "[cloud] bringing the cloud machines into the server list is not available in this "
        "build yet.");
}

asio::awaitable<void> refresh_cloud_if_stale() { co_return; }

asio::awaitable<Result<std::string>> launch_cloud_machine() {
  co_return std::unexpected(std::string(kNoCloud));
}

asio::awaitable<Result<>> delete_cloud_machine(std::string) {
  co_return std::unexpected(std::string(kNoCloud));
}

asio::awaitable<Result<>> extend_boat_sandbox(std::string, std::uint32_t) {
  co_return std::unexpected(std::string(kNoSandbox));
}

asio::awaitable<Result<>> resume_server_machine(std::string) {
  co_return std::unexpected(std::string(kNoSandbox));
}

// Both ids become parts of a path, so "..", "a/b" and the like must not get through. Server "m1"
// with session "s2" gives "m1/s2.json" below the transcripts directory.
asio::awaitable<std::optional<fs::path>> cloud_transcript_path(std::string server,
                                                               std::string session_id) {
  if (!transcript_name(server) || server == kLocalId || !transcript_name(session_id))
    co_return std::nullopt;
  auto dir = co_await store::data_subdir("cloud-transcripts");
  if (!dir) co_return std::nullopt;
  co_return *dir / server / (session_id + ".json");
}

asio::awaitable<nlohmann::json> cloud_transcript(std::string server, std::string session_id) {
  auto path = co_await cloud_transcript_path(std::move(server), std::move(session_id));
  if (!path) co_return nullptr;
  const fs::path file = *path;
  // Reading and parsing run as a blocking job, away from the coroutine's executor. The path is
  // captured by value, so the job needs nothing from this frame.
  auto read = [file]() -> nlohmann::json {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = ::nolm::json::from_str<::nolm::json::Value>(text.str());
    if (!parsed) return nullptr;
    return parsed->to_json();
  };
  auto snapshot = co_await runtime::spawn_blocking(std::move(read));
  if (!snapshot) co_return nullptr;
  co_return std::move(*snapshot);
}

asio::awaitable<Result<>> save_cloud_transcript(std::string server, std::string session_id,
                                                nlohmann::json snapshot) {
  // Only saving asks for a registered machine. Reading skips this check, which keeps old snapshots
  // readable after the machine's entry has gone.
  if (!find_cloud_machine(server))
    co_return std::unexpected(server + " is not a Nolm Cloud machine");
  auto path = co_await cloud_transcript_path(server, std::move(session_id));
  if (!path) co_return std::unexpected(std::string("no transcript file for that session"));
  if (auto made = store::create_private_dirs(path->parent_path()); !made)
    co_return std::unexpected(made.error());
  // With the default handler dump throws on invalid UTF-8; "replace" writes a replacement
  // character, so one bad byte in a transcript doesn't stop the save.
  auto written = co_await store::write_atomic(
      *path, snapshot.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!written) co_return std::unexpected(written.error());
  co_return Result<>{};
}

void reset_cloud_for_tests() { clear_cloud_error(); }

}  // namespace nolm::servers
