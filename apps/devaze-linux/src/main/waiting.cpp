/*
 * Keeps pending requests grouped by session, with one arrival order running across all sessions.
 * Adding, replacing and removing change the stored lists and then go through settle_order, which
 * brings the order and the hidden ids back in line with what is still pending. The reading side
 * builds on itself: the visible rows of a group give the group its position, and those positions
 * sort the groups.
 */
#include "main/waiting.h"

#include <algorithm>

namespace nolm::devaze {

namespace {

bool holds(const std::vector<AskEntry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const AskEntry& e) { return e.request_id == id; });
}

}  // namespace

// Duplicates are looked for only in the request's own session. The id is copied first because the
// request is moved into the list before settle_order needs it.
bool WaitingData::add_request(AskEntry request) {
  auto& list = pending_requests[request.session_id];
  if (holds(list, request.request_id)) return false;
  std::string id = request.request_id;
  list.push_back(std::move(request));
  return settle_order({id});
}

// Offers all incoming ids as candidates, but those already in the order keep their place: with the
// order a, b and a live state of c, b, the result is b, c and the return is true.
bool WaitingData::replace_from_live_state(std::vector<AskEntry> requests,
                                          std::map<std::string, uint64_t> counts) {
  pending_requests.clear();
  std::vector<std::string> candidates;
  for (auto& request : requests) {
    candidates.push_back(request.request_id);
    auto& list = pending_requests[request.session_id];
    if (!holds(list, request.request_id)) list.push_back(std::move(request));
  }
  background_task_counts = std::move(counts);
  return settle_order(candidates);
}

bool WaitingData::remove_request(const std::string& key, const std::string& request_id) {
  if (auto it = pending_requests.find(key); it != pending_requests.end()) {
    std::erase_if(it->second, [&](const AskEntry& e) { return e.request_id == request_id; });
  }
  settle_order({});
  return false;
}

// A session whose last background task count is above zero keeps its requests; an unknown session
// counts as zero.
bool WaitingData::drop_session_requests(const std::string& key) {
  if (auto it = background_task_counts.find(key); it != background_task_counts.end() && it->second)
    return false;
  pending_requests.erase(key);
  settle_order({});
  return false;
}

void WaitingData::hide_requests(const std::optional<std::string>& key) {
  for (const auto& [session, list] : pending_requests) {
    if (key && session != *key) continue;
    for (const auto& e : list) hidden_request_ids.insert(e.request_id);
  }
}

// Ids that are pending but not yet ordered go to the end, in candidate order and once each. One
// such id also clears the hidden set, so requests set aside earlier show again together with the
// new one.
bool WaitingData::settle_order(const std::vector<std::string>& candidates) {
  std::erase_if(pending_requests, [](const auto& kv) { return kv.second.empty(); });
  std::set<std::string> pending;
  for (const auto& [session, list] : pending_requests)
    for (const auto& e : list) pending.insert(e.request_id);
  std::vector<std::string> fresh;
  for (const auto& id : candidates) {
    if (!pending.contains(id)) continue;
    if (std::find(request_order.begin(), request_order.end(), id) != request_order.end()) continue;
    if (std::find(fresh.begin(), fresh.end(), id) != fresh.end()) continue;
    fresh.push_back(id);
  }
  std::erase_if(request_order, [&](const std::string& id) { return !pending.contains(id); });
  if (!fresh.empty()) {
    request_order.insert(request_order.end(), fresh.begin(), fresh.end());
    hidden_request_ids.clear();
    return true;
  }
  std::erase_if(hidden_request_ids, [&](const std::string& id) { return !pending.contains(id); });
  return false;
}

std::optional<size_t> WaitingData::position(const std::string& request_id) const {
  auto it = std::find(request_order.begin(), request_order.end(), request_id);
  if (it == request_order.end()) return std::nullopt;
  return static_cast<size_t>(it - request_order.begin());
}

// The pointers lead into the stored lists, so they hold only until pending_requests is next
// changed.
std::vector<const AskEntry*> WaitingData::rows_of_group(const std::string& key) const {
  std::vector<const AskEntry*> rows;
  auto it = pending_requests.find(key);
  if (it == pending_requests.end()) return rows;
  for (const auto& e : it->second)
    if (!hidden_request_ids.contains(e.request_id)) rows.push_back(&e);
  // Stable: rows without a place keep their stored order after the others.
  std::stable_sort(rows.begin(), rows.end(), [&](const AskEntry* a, const AskEntry* b) {
    auto pa = position(a->request_id), pb = position(b->request_id);
    if (!pa) return false;
    if (!pb) return true;
    return *pa < *pb;
  });
  return rows;
}

std::optional<std::optional<size_t>> WaitingData::group_position(const std::string& key) const {
  auto rows = rows_of_group(key);
  if (rows.empty()) return std::nullopt;
  return position(rows.front()->request_id);
}

std::vector<std::string> WaitingData::ordered_group_keys() const {
  std::vector<std::pair<std::optional<size_t>, std::string>> keyed;
  for (const auto& [key, list] : pending_requests) {
    if (auto pos = group_position(key)) keyed.emplace_back(*pos, key);
  }
  // A group stands where its first visible row stands: with the order r1, r2, r3, a session
  // holding r3 comes after one holding r1, but before it once r1 is hidden and was that session's
  // only request. Groups without a position go last, and ties fall back to the key.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      if (!a.first) return false;
      if (!b.first) return true;
      return *a.first < *b.first;
    }
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& [pos, key] : keyed) out.push_back(std::move(key));
  return out;
}

}  // namespace nolm::devaze
