/*
 * Keeps one process-wide, mutex-guarded list of session ids, which one function edits and the
 * other searches.
 */
#include "engine/fx_compaction.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace nolm::engine {

namespace {
struct Pending {
  std::mutex lock;
  std::vector<std::string> sessions;  // guarded by lock
};
// Allocated once and never freed, so calls made during program exit still find a live lock and
// list.
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}
}  // namespace

void mark_fx_compaction(std::string_view session_id, bool compact) {
  std::lock_guard guard(pending().lock);
  std::erase(pending().sessions, session_id);
  if (compact) pending().sessions.emplace_back(session_id);
}

bool is_fx_compaction_pending(std::string_view session_id) {
  std::lock_guard guard(pending().lock);
  return std::ranges::find(pending().sessions, session_id) != pending().sessions.end();
}

}  // namespace nolm::engine
