/*
 * Moves settings in and out of a shared FxState under its lock, and keeps a separate process-wide
 * list of sessions due for compaction.
 */
#include "engine/fx_settings.h"

#include <algorithm>
#include <vector>

namespace nolm::engine {

namespace {
struct Pending {
  std::mutex lock;
  std::vector<std::string> sessions;  // guarded by lock
};
Pending& pending() {
  static auto* p = new Pending;
  return *p;
}
}  // namespace

// Empties as it reads: a second call without new settings returns all fields unset.
FxApplied take_fx_applied(FxState& state) {
  std::lock_guard guard(state.lock);
  return std::exchange(state.applied, FxApplied{});
}

// Overwrites settings still waiting, so the latest call wins.
void defer_fx_settings(FxState& state, FxDeferred settings) {
  std::lock_guard guard(state.lock);
  state.deferred = std::move(settings);
}

std::optional<FxDeferred> take_fx_deferred_settings(FxState& state) {
  std::lock_guard guard(state.lock);
  return std::exchange(state.deferred, std::nullopt);
}

// Erasing first keeps a session from being listed twice.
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
