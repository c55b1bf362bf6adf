#include "main/done_list.h"

#include <algorithm>

namespace nolm::devaze {

void DoneListState::record(WaitingUpdate update, bool seen_now) {
  std::erase(order, update.id);
  order.push_back(update.id);
  if (update.note) notes[update.id] = *update.note;
  if (!update.rows.empty()) rows[update.id] = std::move(update.rows);
  if (seen_now) {
    seen.insert(update.id);
  } else {
    seen.erase(update.id);
  }
}

void DoneListState::forget_seen() {
  for (const auto& id : seen) std::erase(order, id);
  drop_unlisted();
}

void DoneListState::forget(const std::string& session_id) {
  std::erase(order, session_id);
  seen.erase(session_id);
  drop_unlisted();
}

void DoneListState::remove_task(const std::string& session_id, const std::string& task_id) {
  if (auto it = rows.find(session_id); it != rows.end()) {
    std::erase_if(it->second, [&](const WaitingTask& t) { return t.id == task_id; });
    if (it->second.empty()) std::erase(order, session_id);
  }
  drop_unlisted();
}

void DoneListState::dismiss_done() {
  order.clear();
  notes.clear();
  rows.clear();
}

bool DoneListState::has_list() const {
  return order.size() >= 2 ||
         std::any_of(rows.begin(), rows.end(), [](const auto& kv) { return !kv.second.empty(); });
}

const WaitingTask* DoneListState::find_task(const std::string& session_id,
                                            const std::string& task_id) const {
  auto it = rows.find(session_id);
  if (it == rows.end()) return nullptr;
  for (const WaitingTask& t : it->second)
    if (t.id == task_id) return &t;
  return nullptr;
}

void DoneListState::drop_unlisted() {
  auto gone = [&](const auto& kv) {
    return std::find(order.begin(), order.end(), kv.first) == order.end();
  };
  std::erase_if(notes, gone);
  std::erase_if(rows, gone);
}

}  // namespace nolm::devaze
