/*
 * Keeps the table's relayed entries in step with what the relaying server lists, tells whether an
 * identity belongs to a server the table already reaches directly, and records usage after work
 * was started on another server. A list arrives through ask_shared_machines and goes to
 * apply_shared_machines, which edits the shared table under its lock and leaves the file removal
 * to spawned work. The coroutines here copy what they need out of the table before they wait.
 * record_remote_start does its lookups on the other server through follow_up, which bounds each
 * call.
 */
#include "server_registry/relayed.h"

#include <algorithm>
#include <vector>

#include "analytics/feature_usage.h"
#include "analytics/session_started.h"
#include "base/unicode.h"
#include "bots/session_notes.h"
#include "json/codec.h"
#include "machines/server_list.h"
#include "machines/server_names.h"
#include "records/session_index_item.h"
#include "server_registry/connection.h"
#include "server_registry/registry.h"
#include "store/credentials.h"

namespace nolm::servers {

namespace {

// The cache files of relayed servers that went away, one after the other.
asio::awaitable<void> drop_relayed_caches(std::vector<std::string> ids) {
  // The ids are a by-value parameter, so they live in the coroutine's frame and the loop's
  // reference stays valid across each suspension.
  for (const auto& id : ids) co_await machines::remove_server_cache(id);
}

}  // namespace

// The payload is read in full before the lock is taken. With entries for x and y in the table and
// a list of y and z, x is removed, y is renamed and z is added. A payload without a "machines"
// array counts as an empty list, so every entry relayed by `via_id` goes.
void apply_shared_machines(const std::string& via_id, const nlohmann::json& payload) {
  std::vector<std::pair<std::string, std::string>> listed;  // (id there, name)
  if (auto m = payload.is_object() ? payload.find("machines") : payload.end();
      payload.is_object() && m != payload.end() && m->is_array()) {
    for (const auto& item : *m) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id == item.end() || !id->is_string()) continue;
      auto name = item.find("name");
      // An item without a string id is skipped, but one without a string name stays, and its empty
      // name replaces the one the entry had.
      listed.emplace_back(id->get<std::string>(),
                          name != item.end() && name->is_string() ? name->get<std::string>() : "");
    }
  }
  std::vector<std::string> removed;
  {
    // One lock spans the removal and the additions, so no other holder of it sees the table half
    // synced.
    auto lock = servers_lock();
    auto& entries = servers_table();
    std::erase_if(entries, [&](ServerEntry& e) {
      // Direct entries and those relayed by some other server are not this list's to remove.
      if (!e.via || e.via->first != via_id) return false;
      const bool kept = std::any_of(listed.begin(), listed.end(),
                                    [&](const auto& l) { return l.first == e.via->second; });
      if (kept) return false;
      if (e.task) e.task->abort();
      // The id is copied out now because the entry is gone once erase_if returns, and the cache
      // files are found by it.
      removed.push_back(e.config.id);
      return true;
    });
    for (const auto& [remote, name] : listed) {
      const std::string id = machines::relayed_server_id(via_id, remote);
      if (ServerEntry* e = find_entry(id)) {
        // Only the name is taken over: an entry that was switched on since it was added stays on.
        e->config.name = name;
        continue;
      }
      Saved config;
      config.id = id;
      config.name = name;
      config.off = true;
      ServerEntry entry = new_server_entry(std::move(config));
      entry.via = std::make_pair(via_id, remote);
      close_server_connection(entry);
      entries.push_back(std::move(entry));
    }
  }
  // Started after the lock's scope has ended, as the removal suspends and runs on its own.
  if (!removed.empty()) spawn_registry_work(drop_relayed_caches(std::move(removed)));
  emit_servers_changed();
}

// Copies the identities and link tokens under the table's access first, because the credential
// reads below suspend. The answer therefore reflects the table as it was at the start. For each
// server the values at hand are compared before a token is read.
asio::awaitable<bool> relayed_target_known(std::string identity) {
  struct Known {
    std::string id;
    std::optional<std::string> reported;
    std::optional<std::string> link_token;
  };
  auto known = with_servers([] {
    std::vector<Known> out;
    for (const auto& e : servers_table()) {
      if (e.via) continue;
      Known k{e.config.id, e.facts ? e.facts->identity : std::nullopt, std::nullopt};
      if (e.link) k.link_token = e.link->second;
      out.push_back(std::move(k));
    }
    return out;
  });
  for (const auto& k : known) {
    // A server that reported no identity compares unequal here, even to an empty `identity`.
    if (k.reported == identity) co_return true;
    if (k.link_token && machines::server_identity(*k.link_token) == identity) co_return true;
    std::optional<std::string> token;
    // The local server's token comes from its own address record, those of the others from the
    // credential store.
    if (k.id == kLocalId) {
      if (auto local = co_await read_local_server_address()) token = local->token;
    } else if (auto stored = co_await store::read_credential(machines::server_key(k.id));
               stored && *stored) {
      // White space around the stored token would give another identity, and a blank token counts
      // as none. A read that fails or finds nothing just moves on to the next server.
      std::string trimmed(trim_white_space(**stored));
      if (!trimmed.empty()) token = std::move(trimmed);
    }
    if (token && machines::server_identity(*token) == identity) co_return true;
  }
  co_return false;
}

// A failed call leaves the relayed entries as they are. Only an answer reaches the sync, and there
// a missing list does clear them.
asio::awaitable<void> ask_shared_machines(std::string id) {
  const std::string command = "share_machines";
  const nlohmann::json args = nlohmann::json::object();
  auto answer = co_await call_server(id, command, args);
  if (answer) apply_shared_machines(id, *answer);
}

namespace {

constexpr std::chrono::seconds kFollowUpLimit{120};

std::optional<records::SessionIndexItem> index_item(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto item = ::nolm::json::from_json<records::SessionIndexItem>(value);
  if (!item) return std::nullopt;
  return std::move(*item);
}

// What the server reported about itself goes before the saved setting. The entry may have left the
// table since the call, which gives nothing.
std::optional<std::string> reported_os(const std::string& id) {
  return with_servers([&]() -> std::optional<std::string> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::nullopt;
    if (e->facts && e->facts->os) return e->facts->os;
    return e->config.os;
  });
}

// `id` and `command` are references held across the wait, so the caller must keep them alive until
// this ends; record_remote_start does so with parameters and named locals.
asio::awaitable<Reply> follow_up(const std::string& id, const std::string& command,
                                 nlohmann::json args) {
  const std::optional<std::string> no_ticket;
  const std::optional<std::chrono::milliseconds> limit = kFollowUpLimit;
  co_return co_await call_server(id, command, std::move(args), no_ticket, limit);
}

}  // namespace

asio::awaitable<void> record_remote_start(bool failed, nlohmann::json value, std::string id,
                                          std::string command, std::optional<std::string> cwd,
                                          std::optional<std::string> new_session) {
  if (command == "start_bot") {
    if (failed) co_return;
    auto item = index_item(value);
    if (!item) co_return;
    analytics::track_bot_created("app", item->harness.id());
    analytics::track_session_started_remote(*item, reported_os(id), true);
    co_return;
  }
  if (command != "send_msg") co_return;
  // Stays false without a folder, when the list can't be had, or when no path matches. It decides
  // on the "bot_message" record and is also passed along with the started session.
  bool bot_folder = false;
  if (cwd) {
    // Named first: g++ 12 cannot take a literal into a coroutine's frame here.
    const std::string list = "list_bots";
    auto bots = co_await follow_up(id, list, nlohmann::json::object());
    if (bots && bots->is_array()) {
      for (const auto& bot : *bots) {
        if (!bot.is_object()) continue;
        auto path = bot.find("path");
        if (path != bot.end() && path->is_string() &&
            bots::same_path(path->get_ref<const std::string&>(), *cwd))
          bot_folder = true;
      }
    }
  }
  // A failed message is not counted, yet `bot_folder` is still needed below, since its session may
  // have started all the same.
  if (bot_folder && !failed) {
    const std::string feature = "bot_message";
    analytics::track_feature_used(feature);
  }
  // Without a new session id the message went into an existing session, and there is no start to
  // record.
  if (!new_session) co_return;
  std::optional<records::SessionIndexItem> item;
  if (!failed) {
    // Tested with contains first, because [] on a non-const JSON object would insert a null under
    // a missing key.
    if (value.is_object() && value.contains("snapshot")) item = index_item(value["snapshot"]);
  } else {
    // The request can fail on this side after the session was created there, so the other server
    // is asked for it by id.
    const std::string lookup = "session_index_item";
    nlohmann::json args = {{"sessionId", *new_session}};
    auto found = co_await follow_up(id, lookup, std::move(args));
    if (found) item = index_item(*found);
  }
  if (!item) co_return;
  analytics::track_session_started_remote(*item, reported_os(id), bot_folder);
}

void follow_remote_start(bool failed, const nlohmann::json& value, const std::string& id,
                         const std::string& command, const std::optional<std::string>& cwd,
                         const std::optional<std::string>& new_session) {
  // The references are copied into the coroutine's by-value parameters here, so the caller's
  // objects may go once this returns.
  spawn_registry_work(record_remote_start(failed, value, id, command, cwd, new_session));
}

}  // namespace nolm::servers
