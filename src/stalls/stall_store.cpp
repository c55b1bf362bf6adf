#include "stalls/stall_store.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::stalls {
namespace {

struct Memory {
  bool loaded = false;
  StallState saved;
  std::set<std::string> claimed;
};

// The stall-state lock guards everything in Memory.
runtime::AsyncMutex& state_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}
Memory& memory() {
  static Memory m;
  return m;
}

// A missing or unreadable file, or no data directory, is empty state: the
// nudges only lose their memory of old stalls. A damaged file is copied
// aside first, since the next save replaces it.
asio::awaitable<void> load_once(Memory& m) {
  if (m.loaded) co_return;
  m.loaded = true;
  auto path = co_await stalls_path();
  if (!path) co_return;
  auto read = co_await store::read_json_file<StallState>(*path);
  if (read) {
    m.saved = std::move(*read);
    co_return;
  }
  if (!read.error().damaged()) co_return;
  log_line("[stalls err] " + log_safe(read.error().message));
  // Each damage in a copy of its own: an earlier one is never replaced.
  if (auto kept = co_await store::keep_damaged_copy(*path); !kept)
    log_line("[stalls err] " + log_safe(kept.error()));
}

bool holds(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Writes the whole state; a failure is logged and the memory keeps it.
asio::awaitable<void> save(const StallState& state) {
  auto path = co_await stalls_path();
  if (!path) {
    log_line("[stalls err] " + log_safe(path.error()));
    co_return;
  }
  auto saved = co_await store::write_atomic(*path, store::pretty_json(state));
  if (!saved) log_line("[stalls err] " + log_safe(saved.error()));
}

}  // namespace

asio::awaitable<Result<fs::path>> stalls_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / kStallsFile;
}

asio::awaitable<bool> claim_nudge(std::string key) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  if (holds(m.saved.nudged, key) || m.claimed.contains(key)) co_return false;
  m.claimed.insert(std::move(key));
  co_return true;
}

namespace {

// Appends the key, the oldest dropped past 400, and saves.
asio::awaitable<void> keep_nudged(Memory& m, std::string key) {
  if (holds(m.saved.nudged, key)) co_return;
  m.saved.nudged.push_back(std::move(key));
  if (m.saved.nudged.size() > kMaxNudged) {
    auto drop = static_cast<std::ptrdiff_t>(m.saved.nudged.size() - kMaxNudged);
    m.saved.nudged.erase(m.saved.nudged.begin(), m.saved.nudged.begin() + drop);
  }
  co_await save(m.saved);
}

}  // namespace

asio::awaitable<void> mark_nudge_sending(std::string key) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  co_await keep_nudged(m, std::move(key));
}

asio::awaitable<void> record_nudge(std::string key) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  m.claimed.erase(key);
  co_await keep_nudged(m, std::move(key));
}

asio::awaitable<void> release_nudge(std::string key) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  m.claimed.erase(key);
  // A send that failed takes back its mark, so a later call tries again.
  if (std::erase(m.saved.nudged, key) > 0) co_await save(m.saved);
}

asio::awaitable<std::vector<FixAsk>> prune_fix_asks(std::function<bool(const FixAsk&)> stale) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  if (std::erase_if(m.saved.fixes, stale) > 0) co_await save(m.saved);
  co_return m.saved.fixes;
}

asio::awaitable<void> note_fix_ask(FixAsk fix) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  auto same = [&](const FixAsk& f) {
    return f.session_id == fix.session_id && f.pr == fix.pr && f.status == fix.status;
  };
  if (std::ranges::any_of(m.saved.fixes, same)) co_return;
  std::erase_if(m.saved.fixes, [&](const FixAsk& f) { return f.session_id == fix.session_id; });
  m.saved.fixes.push_back(std::move(fix));
  co_await save(m.saved);
}

asio::awaitable<bool> was_nudged(std::string key) {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  co_return holds(m.saved.nudged, key);
}

asio::awaitable<StallState> stall_state_snapshot() {
  auto guard = co_await state_lock().lock();
  Memory& m = memory();
  co_await load_once(m);
  co_return m.saved;
}

void forget_stall_state_for_tests() { memory() = Memory{}; }

}  // namespace nolm::stalls
