/*
 * Keeps the server entries reached through another server in step with the list that server
 * reports. ask_shared_machines fetches the list and hands it to sync_relayed_machines, which
 * removes, renames and adds entries under the servers lock. Cache cleanup and the change event
 * come after that lock is released.
 */
#include "servers/relayed.h"

#include <algorithm>
#include <vector>

#include "machines/server_list.h"
#include "servers/registry.h"

namespace nolm::servers {

void sync_relayed_machines(const std::string& via_id, const nlohmann::json& payload) {
  std::vector<std::pair<std::string, std::string>> listed;  // (id there, name)
  // A payload without a "machines" array counts as an empty list, so all entries relayed by this
  // server are then removed.
  if (auto m = payload.is_object() ? payload.find("machines") : payload.end();
      payload.is_object() && m != payload.end() && m->is_array()) {
    for (const auto& item : *m) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id == item.end() || !id->is_string()) continue;
      auto name = item.find("name");
      listed.emplace_back(id->get<std::string>(),
                          name != item.end() && name->is_string() ? name->get<std::string>() : "");
    }
  }
  std::vector<std::string> removed;
  {
    auto lock = servers_lock();
    auto& entries = servers_table();
    std::erase_if(entries, [&](ServerEntry& e) {
      if (!e.via || e.via->first != via_id) return false;
      const bool kept = std::any_of(listed.begin(), listed.end(),
                                    [&](const auto& l) { return l.first == e.via->second; });
      if (kept) return false;
      if (e.task) e.task->abort();
      removed.push_back(e.config.id);
      return true;
    });
    for (const auto& [remote, name] : listed) {
      const std::string id = machines::relayed_server_id(via_id, remote);
      // A known entry takes only the new name and keeps its on or off state. An id listed twice
      // finds the entry added the first time, so the later name wins.
      if (ServerEntry* e = find_entry(id)) {
        e->config.name = name;
        continue;
      }
      Saved config;
      config.id = id;
      config.name = name;
      config.off = true;
      ServerEntry entry = entry_from_config(std::move(config));
      entry.via = std::make_pair(via_id, remote);
      close_server_connection(entry);
      entries.push_back(std::move(entry));
    }
  }
  if (!removed.empty()) {
    // The ids are passed as a parameter, which the coroutine frame owns. Captures would belong to
    // the temporary lambda and be gone by the time the work resumes.
    spawn_registry_work([](std::vector<std::string> ids) -> asio::awaitable<void> {
      for (const auto& id : ids) co_await machines::remove_server_cache(id);
    }(std::move(removed)));
  }
  emit_servers_changed();
}

asio::awaitable<void> ask_shared_machines(std::string id) {
  const std::string command = "share_machines";
  const nlohmann::json args = nlohmann::json::object();
  const std::optional<std::string> no_ticket;
  const std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(120);
  auto answer = co_await call_server(id, command, args, no_ticket, limit);
  // A failed call changes nothing: the entries known so far stay.
  if (answer) sync_relayed_machines(id, *answer);
}

void follow_remote_start(bool, const nlohmann::json&, const std::string&, const std::string&,
                         const std::optional<std::string>&, const std::optional<std::string>&) {}

}  // namespace nolm::servers
