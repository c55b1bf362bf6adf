/*
 * Keeps the shares and two sets of stop counters in one table under one lock. A caller reads the
 * counters, sets its share up without the lock, then hands the counts to
 * insert_share_unless_stopped, which refuses when a stop has raised either. A stop counts and
 * removes in one locked step, and lets the removed entries go after unlocking, since closing a
 * route runs a callback from outside.
 */
#include "relay_bridge/share_table.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nolm::relay_bridge {

namespace {

struct ShareTable {
  std::mutex mutex;  // held for map operations only, never across a wait
  std::map<std::pair<std::string, uint16_t>, ShareEntry> shares;
  // Nothing here erases a counter, and a missing one reads as 0.
  std::map<std::string, uint64_t, std::less<>> stops;
  std::map<std::pair<std::string, uint16_t>, uint64_t> port_stops;
};

ShareTable& table() {
  static auto* t = new ShareTable();
  return *t;
}

// A removed entry: its route withdrawn first, when it has one, so visitors
// lose the share only once the tunnel no longer sends them to it.
void let_go(ShareEntry entry) {
  // With no route to close, the proxy reference drops as `entry` goes out of scope.
  if (entry.close_route) entry.close_route(std::move(entry.proxy));
}

}  // namespace

std::optional<ShareEntry> insert_share(std::string session_id, uint16_t port, ShareEntry entry) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Passed as a copy, so `entry` is still whole for the exchange when the key is taken.
  auto [it, inserted] = t.shares.try_emplace({std::move(session_id), port}, entry);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(entry));
}

bool insert_share_unless_stopped(std::string session_id, uint16_t port, ShareEntry entry,
                                 uint64_t session_stops, uint64_t port_stops) {
  std::optional<ShareEntry> replaced;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto all = t.stops.find(session_id);
    auto one = t.port_stops.find({session_id, port});
    // Say the caller read 2 and 0, then the session was stopped: 3 against 2, so the share is
    // refused.
    if ((all == t.stops.end() ? 0 : all->second) != session_stops ||
        (one == t.port_stops.end() ? 0 : one->second) != port_stops)
      return false;
    // try_emplace leaves `entry` unmoved when the key exists, so the exchange below can still move
    // it in.
    auto [it, inserted] = t.shares.try_emplace({std::move(session_id), port}, std::move(entry));
    if (!inserted) replaced = std::exchange(it->second, std::move(entry));
  }
  // Outside the lock: the old proxy's end touches no table state.
  replaced.reset();
  return true;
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
  std::vector<ShareEntry> removed;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Counted under the lock that removes: a share inserted earlier is erased below, and a setup
    // that finishes later meets the raised count.
    ++t.stops[std::string(session_id)];
    for (auto it = t.shares.begin(); it != t.shares.end();) {
      if (it->first.first != session_id) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second));
      it = t.shares.erase(it);
    }
  }
  for (auto& entry : removed) let_go(std::move(entry));
}

uint64_t share_stops(std::string_view session_id, uint16_t port) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.port_stops.find({std::string(session_id), port});
  return it == t.port_stops.end() ? 0 : it->second;
}

ShareStops share_stop_counts(std::string_view session_id, uint16_t port) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  ShareStops out;
  // One lock for both counts, or a stop could fall between two separate reads.
  if (auto all = t.stops.find(session_id); all != t.stops.end()) out.session = all->second;
  if (auto one = t.port_stops.find({std::string(session_id), port}); one != t.port_stops.end())
    out.port = one->second;
  return out;
}

void stop_share(std::string_view session_id, uint16_t port) {
  auto& t = table();
  std::pair<std::string, uint16_t> key{std::string(session_id), port};
  std::optional<ShareEntry> removed;
  {
    std::lock_guard lock(t.mutex);
    // Counted without looking for an entry first, since a share still being set up isn't in the
    // map.
    ++t.port_stops[key];
    if (auto it = t.shares.find(key); it != t.shares.end()) {
      removed = std::move(it->second);
      t.shares.erase(it);
    }
  }
  if (removed) let_go(std::move(*removed));
}

}  // namespace nolm::relay_bridge
