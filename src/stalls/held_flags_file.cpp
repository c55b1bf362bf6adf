/*
 * Keeps the waiting flag changes as one JSON list on disk and remembers in process memory which of
 * them landed lately. Every write goes through update_held, which reads, changes and writes under
 * the file locks; plain lookups take no lock. drop_held_entry and release_hold take the machine's
 * lock first and reach the file's inside it, an order that new code has to keep to avoid a
 * deadlock. release_hold asks the file first and the landed records only when the session has no
 * entry there.
 */
#include "stalls/held_flags_file.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "events/event_sink.h"
#include "runtime/async_mutex.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::stalls {

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr auto kLandedMemory = std::chrono::seconds(1800);

// Allocated once and never destroyed, so a coroutine still finishing at exit cannot meet a
// destroyed lock.
runtime::AsyncMutex& held_file_lock() {
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// Lives only in this process: after a restart, release_hold answers Gone for a hold that landed
// before it. The mutex is held for short stretches with no co_await in them.
struct Memory {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> machine_locks;  // guarded by lock
  struct Landed {
    std::string session_id;
    std::string at;
    Steady::time_point landed_at;
  };
  std::vector<Landed> recently_landed;  // guarded by lock
};

Memory& memory() {
  static auto* m = new Memory;
  return *m;
}

struct HeldFile {
  fs::path path;
  std::vector<Held> entries;
};

asio::awaitable<Result<HeldFile>> read_held() {
  auto path_or = co_await held_flags_path();
  fs::path path = CO_TRY(std::move(path_or));
  auto read = co_await store::read_json_file<std::vector<Held>>(path);
  if (!read) co_return std::unexpected(read.error().message);
  co_return HeldFile{std::move(path), std::move(*read)};
}

// The in-process lock, then the lock file, so other processes keep out too.
struct Locked {
  // Members are destroyed in reverse order: the lock file is let go first, then the guard that
  // admits the next waiter in this process.
  runtime::AsyncMutex::Guard guard;
  store::StoreLock file;
};
asio::awaitable<Result<Locked>> lock_held() {
  auto guard = co_await held_file_lock().lock();
  auto file_or = co_await store::lock_store_file("held-flags.json");
  auto file = CO_TRY(std::move(file_or));
  co_return Locked{std::move(guard), std::move(file)};
}

asio::awaitable<Result<>> remove_session(const std::string& session_id) {
  std::function<void(std::vector<Held>&)> change = [session_id](std::vector<Held>& list) {
    std::erase_if(list, [&](const Held& h) { return h.session_id == session_id; });
  };
  co_return co_await update_held(std::move(change));
}

}  // namespace

asio::awaitable<Result<fs::path>> held_flags_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "held-flags.json";
}

asio::awaitable<Result<std::vector<Held>>> load_held_flags() {
  auto file_or = co_await read_held();
  auto file = CO_TRY(std::move(file_or));
  co_return std::move(file.entries);
}

asio::awaitable<std::optional<Held>> find_hold(std::string session_id) {
  auto entries = co_await load_held_flags();
  if (!entries) co_return std::nullopt;
  auto it = std::ranges::find(*entries, session_id, &Held::session_id);
  if (it == entries->end()) co_return std::nullopt;
  co_return *it;
}

asio::awaitable<Result<>> update_held(std::function<void(std::vector<Held>&)> change) {
  auto locked = co_await lock_held();
  if (!locked) co_return std::unexpected(locked.error());
  auto file_or = co_await read_held();
  auto file = CO_TRY(std::move(file_or));
  const std::vector<Held> before = file.entries;
  change(file.entries);
  // Order counts in this comparison: putting A again into [A, B] gives [B, A] and is written,
  // while putting back an identical last entry leaves the file untouched.
  if (file.entries == before) co_return Result<>{};
  co_return co_await store::write_json_file(file.path, file.entries);
}

// The new hold replaces the old one whole, without merging: hold_aside after a settle of the same
// session leaves no `archived` behind. The lambda captures a copy, so `held` is still there to
// return.
asio::awaitable<Result<Held>> hold_session_flags(Held held) {
  std::function<void(std::vector<Held>&)> change = [held](std::vector<Held>& list) {
    std::erase_if(list, [&](const Held& h) { return h.session_id == held.session_id; });
    list.push_back(held);
  };
  CO_TRY_VOID(co_await update_held(std::move(change)));
  co_return held;
}

asio::awaitable<Result<Held>> hold_aside(std::string machine, std::string session_id, bool aside,
                                         std::optional<bool> pinned) {
  Held held;
  held.machine = std::move(machine);
  held.session_id = std::move(session_id);
  held.aside = aside;
  held.pinned = pinned;
  // Together with the session id this text identifies the hold later; it is compared for equality,
  // not as a time.
  held.at = now_rfc3339();
  co_return co_await hold_session_flags(std::move(held));
}

asio::awaitable<Result<Held>> hold_settle(std::string machine, std::string session_id,
                                          std::optional<std::string> head, bool remove_worktree) {
  Held held;
  held.machine = std::move(machine);
  held.session_id = std::move(session_id);
  held.archived = true;
  held.remove_worktree = remove_worktree;
  held.head = std::move(head);
  held.at = now_rfc3339();
  co_return co_await hold_session_flags(std::move(held));
}

asio::awaitable<Result<std::optional<Held>>> drop_held_entry(std::string session_id) {
  // The lookup comes before the lock because the entry is what tells which machine's lock to take.
  auto found = co_await find_hold(session_id);
  if (!found) co_return std::optional<Held>{};
  auto lock = machine_lock(found->machine);
  auto guard = co_await lock->lock();
  CO_TRY_VOID(co_await remove_session(session_id));
  co_return found;
}

// The sink is kept by reference across the file read, so it has to outlive this coroutine.
asio::awaitable<void> announce_held_flags(events::EventSink& sink, std::vector<LandedItem> landed) {
  auto entries = co_await load_held_flags();
  nlohmann::json held = nlohmann::json::array();
  if (entries) {
    for (const auto& h : *entries) held.push_back(json::to_json(h));
  }
  nlohmann::json items = nlohmann::json::array();
  for (auto& item : landed) {
    nlohmann::json one = {{"server", std::move(item.server)}, {"item", std::move(item.item)}};
    if (item.worktree_error) one["worktreeError"] = std::move(*item.worktree_error);
    items.push_back(std::move(one));
  }
  nlohmann::json payload = {{"held", std::move(held)}, {"landed", std::move(items)}};
  sink.emit("held_flags_changed", payload);
}

void note_landed(const Held& held) {
  Memory& m = memory();
  const auto now = Steady::now();
  std::lock_guard guard(m.lock);
  // Old records go only when a new landing is noted: one landed at second 0 stays at 1799 and goes
  // at 1800.
  std::erase_if(m.recently_landed,
                [&](const Memory::Landed& l) { return now - l.landed_at >= kLandedMemory; });
  m.recently_landed.push_back({held.session_id, held.at, now});
}

// A record answers once: the match is erased, so asking again about the same hold yields false and
// release_hold then says Gone.
bool take_landed(const std::string& session_id, const std::string& at) {
  Memory& m = memory();
  std::lock_guard guard(m.lock);
  auto it = std::ranges::find_if(m.recently_landed, [&](const Memory::Landed& l) {
    return l.session_id == session_id && l.at == at;
  });
  if (it == m.recently_landed.end()) return false;
  m.recently_landed.erase(it);
  return true;
}

asio::awaitable<Result<HeldStatus>> release_hold(std::string session_id, std::string at) {
  auto landed_or_gone = [&] {
    return take_landed(session_id, at) ? HeldStatus::Landed : HeldStatus::Gone;
  };
  auto found = co_await find_hold(session_id);
  if (!found) co_return landed_or_gone();
  auto lock = machine_lock(found->machine);
  auto guard = co_await lock->lock();
  // Read again under the lock: a pass may have landed it meanwhile.
  auto again = co_await find_hold(session_id);
  if (!again) co_return landed_or_gone();
  // Any different `at` counts as newer: withdrawing a hold made at T1 while the file has T2 gives
  // Newer, and the T2 entry stays.
  if (again->at != at) co_return HeldStatus::Newer;
  CO_TRY_VOID(co_await remove_session(session_id));
  co_return HeldStatus::Held;
}

asio::awaitable<Result<BringBack>> bring_back_after_send(Held held) {
  auto released_or = co_await release_hold(held.session_id, held.at);
  auto released = CO_TRY(std::move(released_or));
  switch (released) {
    case HeldStatus::Held:
      co_return BringBack::Removed;
    case HeldStatus::Landed:
      co_return BringBack::Carried;
    case HeldStatus::Newer:
    case HeldStatus::Gone:
      break;
  }
  co_return BringBack::Nothing;
}

std::shared_ptr<runtime::AsyncMutex> machine_lock(const std::string& machine) {
  Memory& m = memory();
  std::lock_guard guard(m.lock);
  // operator[] leaves a null pointer for a new machine; filling it under the mutex gives two first
  // callers the same lock.
  auto& slot = m.machine_locks[machine];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

// A caller that still has a machine lock keeps its own pointer, but the next machine_lock makes a
// different mutex that does not exclude it, so call this only when no hold is being worked.
void forget_held_memory_for_tests() {
  Memory& m = memory();
  std::lock_guard guard(m.lock);
  m.recently_landed.clear();
  m.machine_locks.clear();
}

}  // namespace nolm::stalls
