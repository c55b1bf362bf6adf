/*
 * Holds one process-wide table behind one mutex and answers with copies, so no caller keeps a
 * reference into it. The two kinds of stop counter, by session and by session and port, stay when
 * the shares they belong to are removed. Work that sets up a share can read both counters before
 * and after it; a changed number means that a stop came in between.
 */
#include "tunnels/share_table.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nolm::tunnels {

namespace {

struct ShareTable {
  std::mutex mutex;  // held for map operations only, never across a wait
  std::map<std::pair<std::string, uint16_t>, ShareEntry> shares;
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, uint64_t, std::less<>> stops;
  std::map<std::pair<std::string, uint16_t>, uint64_t> port_stops;
};

// Never freed, so a thread still running at exit does not meet a destroyed table.
ShareTable& table() {
  static auto* t = new ShareTable();
  return *t;
}

}  // namespace

std::optional<ShareEntry> insert_share(std::string session_id, uint16_t port, ShareEntry entry) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // The entry is copied here, not moved, so it is still whole for the exchange when the key is
  // taken.
  auto [it, inserted] = t.shares.try_emplace({std::move(session_id), port}, entry);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(entry));
}

std::vector<protocol::SharedPort> session_shares(std::optional<std::string_view> session_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::vector<protocol::SharedPort> out;
  // The map's key order is the listing's order.
  for (const auto& [key, entry] : t.shares) {
    if (session_id && key.first != *session_id) continue;
    out.push_back({.port = key.second, .url = entry.url, .session_id = key.first});
  }
  return out;
}

uint64_t session_share_stops(std::string_view session_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.stops.find(session_id);
  return it == t.stops.end() ? 0 : it->second;
}

void stop_session_shares(std::string_view session_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Raises the session's counter and leaves port_stops alone, so share_stops does not show this
  // stop.
  ++t.stops[std::string(session_id)];
  // Removing its entry is what ends a share.
  std::erase_if(t.shares, [&](const auto& share) { return share.first.first == session_id; });
}

uint64_t share_stops(std::string_view session_id, uint16_t port) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.port_stops.find({std::string(session_id), port});
  return it == t.port_stops.end() ? 0 : it->second;
}

void stop_share(std::string_view session_id, uint16_t port) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::pair<std::string, uint16_t> key{std::string(session_id), port};
  ++t.port_stops[key];
  t.shares.erase(key);
}

}  // namespace nolm::tunnels
