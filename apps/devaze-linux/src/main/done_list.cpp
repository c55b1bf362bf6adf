/*
 * Keeps three containers in step: the order list decides which sessions count, and the notes and
 * rows hang off it by session id. The removals edit the order list first and then sweep out notes
 * and rows whose id is no longer in it, so a new kind of removal has to keep that order too.
 */
#include "main/done_list.h"

#include <algorithm>

namespace nolm::devaze {

void DoneListState::record(WaitingUpdate update, bool seen_now) {
  // Taking the id out before adding it keeps one entry per session, so the list's size counts
  // sessions, not reports.
  std::erase(activity_sessions, update.id);
  activity_sessions.push_back(update.id);
  if (update.note) activity_texts[update.id] = *update.note;
  if (!update.rows.empty()) activity_tasks[update.id] = std::move(update.rows);
  if (seen_now) {
    seen.insert(update.id);
  } else {
    seen.erase(update.id);
  }
}

void DoneListState::forget_seen() {
  for (const auto& id : seen) std::erase(activity_sessions, id);
  drop_unlisted();
}

void DoneListState::forget(const std::string& session_id) {
  std::erase(activity_sessions, session_id);
  seen.erase(session_id);
  drop_unlisted();
}

void DoneListState::remove_task(const std::string& session_id, const std::string& task_id) {
  if (auto it = activity_tasks.find(session_id); it != activity_tasks.end()) {
    std::erase_if(it->second, [&](const WaitingTask& t) { return t.id == task_id; });
    // Only a session that had rows can leave here; one listed for its note alone stays. The sweep
    // below then removes the emptied row list.
    if (it->second.empty()) std::erase(activity_sessions, session_id);
  }
  drop_unlisted();
}

void DoneListState::dismiss_done() {
  activity_sessions.clear();
  activity_texts.clear();
  activity_tasks.clear();
}

// One session with just a note gives false; one session with a single row, or two with notes
// alone, gives true.
bool DoneListState::has_list() const {
  return activity_sessions.size() >= 2 ||
         std::any_of(activity_tasks.begin(), activity_tasks.end(),
                     [](const auto& kv) { return !kv.second.empty(); });
}

// The pointer leads into the stored rows, so it is good only until they next change.
const WaitingTask* DoneListState::find_task(const std::string& session_id,
                                            const std::string& task_id) const {
  auto it = activity_tasks.find(session_id);
  if (it == activity_tasks.end()) return nullptr;
  for (const WaitingTask& t : it->second)
    if (t.id == task_id) return &t;
  return nullptr;
}

void DoneListState::drop_unlisted() {
  auto gone = [&](const auto& kv) {
    return std::find(activity_sessions.begin(), activity_sessions.end(), kv.first) ==
           activity_sessions.end();
  };
  std::erase_if(activity_texts, gone);
  std::erase_if(activity_tasks, gone);
}

}  // namespace nolm::devaze
