/*
 * Changes and queries entries of the server table: name, switch, removal, beta flag, ignored
 * version, updates and cache. Each command finds its entry by id inside with_servers, in a plain
 * lambda that cannot suspend, and carries the outcome out as a value. Saving, credentials, release
 * reads and cache files are awaited only afterwards, when the entry may already be gone, so no
 * entry pointer outlives its lambda. Edits therefore reach memory before persist_servers writes
 * them.
 */
#include "server_registry/entry_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "issues/credentials.h"
#include "machines/server_list.h"
#include "server_registry/registry.h"
#include "server_registry/releases.h"

namespace nolm::servers {

namespace {

namespace asio = boost::asio;

// False for this machine's own server and for relayed entries, so neither can be removed here or
// listed as behind.
bool stored(const ServerEntry& e) { return e.config.id != kLocalId && !e.via; }

}  // namespace

asio::awaitable<Result<>> rename_server_entry(std::string id, std::string name) {
  auto refused = with_servers([&]() -> std::optional<std::string> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::string(kNoSuchServer);
    std::string chosen(trim_white_space(name));
    // A name of only white space, such as "  ", trims to nothing and falls back to the default,
    // which must pass the same check for duplicates.
    if (chosen.empty()) chosen = server_default_name(e->config);
    if (auto taken = server_name_taken(chosen, id)) return taken;
    e->config.name = chosen;
    return std::nullopt;
  });
  if (refused) co_return std::unexpected(*refused);
  auto saved = co_await persist_servers();
  if (!saved) co_return saved;
  emit_servers_changed();
  co_return Result<>{};
}

// Relayed entries too: they start off, and the switch is the only way to
// reach them. Their state stays in memory, as they are never saved.
asio::awaitable<Result<>> set_server_entry_on(std::string id, bool on) {
  const bool found = with_servers([&] {
    ServerEntry* e = id == kLocalId ? nullptr : find_entry(id);
    if (!e) return false;
    e->config.off = !on;
    // Runs after the switch is set, within the same table access, so nobody sees the new setting
    // with the old connection.
    close_server_connection(*e);
    (void)prune_relayed_servers();
    return true;
  });
  if (!found) co_return std::unexpected(std::string(kNoSuchServer));
  emit_servers_changed();
  co_return co_await persist_servers();
}

// An id that is unknown, local or relayed removes nothing and still succeeds.
asio::awaitable<Result<>> remove_server_entry(std::string id) {
  std::optional<TaskHandle> task;
  auto pruned = with_servers([&]() -> std::optional<std::vector<std::string>> {
    auto& entries = servers_table();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->config.id != id || !stored(*it)) continue;
      // Taken out before the erase: a handle dropped with its entry would detach the task, not
      // abort it.
      task = std::move(it->task);
      fail_waiting_calls(*it);
      entries.erase(it);
      // Returns at once because the erase invalidated the iterator.
      return prune_relayed_servers();
    }
    // Pruned all the same; with no server removed, nothing more is done.
    (void)prune_relayed_servers();
    return std::nullopt;
  });
  if (!pruned) co_return Result<>{};
  if (task) task->abort();
  // The table is saved first, so a failed save leaves the credential and caches in place.
  if (auto saved = co_await persist_servers(); !saved) co_return saved;
  if (auto forgot = co_await issues::set_issue_credential(machines::server_key(id), std::nullopt);
      !forgot)
    co_return forgot;
  co_await machines::remove_server_cache(id);
  for (const auto& relayed : *pruned) co_await machines::remove_server_cache(relayed);
  emit_servers_changed();
  co_return Result<>{};
}

asio::awaitable<Result<>> set_server_beta(std::string id, bool beta) {
  const bool found = with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (!e) return false;
    e->config.beta = beta;
    return true;
  });
  if (!found) co_return std::unexpected(std::string(kNoSuchServer));
  emit_servers_changed();
  co_return co_await persist_servers();
}

asio::awaitable<Result<>> ignore_server_update(std::string id, std::string version) {
  const bool found = with_servers([&] {
    ServerEntry* e = find_entry(id);
    if (!e) return false;
    e->config.ignored = std::move(version);
    return true;
  });
  if (!found) co_return std::unexpected(std::string(kNoSuchServer));
  emit_servers_changed();
  co_return co_await persist_servers();
}

asio::awaitable<Result<std::optional<std::string>>> check_server_update(std::string id) {
  // The outer optional is empty when the entry is missing, the inner one when no version was
  // ignored; only a cleared version needs saving.
  auto ignored = with_servers([&]() -> std::optional<std::optional<std::string>> {
    ServerEntry* e = find_entry(id);
    if (!e) return std::nullopt;
    return std::exchange(e->config.ignored, std::nullopt);
  });
  if (!ignored) co_return std::unexpected(std::string(kNoSuchServer));
  if (*ignored) {
    CO_TRY_VOID(co_await persist_servers());
  }
  emit_servers_changed();
  CO_TRY_VOID(co_await fetch_server_releases(std::chrono::milliseconds(0)));
  // Looked up again: the entry may have gone during the read.
  co_return with_servers([&]() -> std::optional<std::string> {
    ServerEntry* e = find_entry(id);
    return e ? latest_release(*e) : std::nullopt;
  });
}

// A failed read is not reported; the answer then rests on the releases already known.
asio::awaitable<std::vector<std::string>> servers_behind(bool beta) {
  (void)co_await fetch_server_releases(std::chrono::seconds(60));
  co_return with_servers([&] {
    std::vector<std::string> out;
    for (const auto& e : servers_table()) {
      if (!stored(e) || e.status != ServerStatus::Connected) continue;
      // With beta false every entry passes, including those with the flag set.
      if (beta && !e.config.beta) continue;
      if (!e.facts || !e.facts->version) continue;
      // Where `app` is absent, `dictation` decides: true, with neither `release` nor `dev` set,
      // skips the server.
      const auto& f = *e.facts;
      // The desktop app updates itself.
      if (f.app.value_or(f.dictation) && !f.release && !f.dev) continue;
      if (latest_release(e)) out.push_back(e.config.id);
    }
    return out;
  });
}

asio::awaitable<Result<>> save_server_cache(std::string id, nlohmann::json cache) {
  // Checked first so that no cache file is written for an id outside the table.
  const bool known = with_servers([&] { return find_entry(id) != nullptr; });
  if (!known) co_return std::unexpected("no server named " + id);
  co_return co_await machines::save_server_cache_file(std::move(id), std::move(cache));
}

}  // namespace nolm::servers
