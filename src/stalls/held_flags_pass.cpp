/*
 * Delivers stored flag changes for sessions to the machines they belong to. A pass collects the
 * machine ids from the file of holds and visits the machines one after another; a visit rereads
 * the holds under that machine's lock, checks them against its present state, sends the flags and
 * then takes the handled holds out of the file in one update. Failures feed a process-wide
 * back-off table, which later passes consult before asking the machine anything. One announcement
 * at the end covers what landed on all machines.
 */
#include "stalls/held_flags_pass.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "machines/machine_link.h"
#include "machines/machines.h"
#include "records/session_index_item.h"
#include "runtime/async_mutex.h"
#include "runtime/clock.h"
#include "stalls/held_flags_file.h"

namespace nolm::stalls {

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr milliseconds kFirstBackoff = std::chrono::seconds(30);
constexpr milliseconds kLongestBackoff = std::chrono::seconds(300);

// An entry stays in the table after retry_at has passed, because the next failure doubles the
// stored backoff; only a delivery, a flush or the test reset removes it.
struct Backoff {
  TimePoint retry_at;
  milliseconds backoff{0};
};

struct BackoffTable {
  std::mutex lock;
  std::map<std::string, Backoff> machines;  // guarded by lock
};

// Allocated once and never deleted, so it remains usable while static objects are destroyed at
// exit.
BackoffTable& held_backoff() {
  static auto* table = new BackoffTable;
  return *table;
}

bool waiting_out(const std::string& machine, TimePoint now) {
  BackoffTable& t = held_backoff();
  std::lock_guard guard(t.lock);
  auto it = t.machines.find(machine);
  return it != t.machines.end() && it->second.retry_at > now;
}

// Successive failures wait 30, 60, 120 and 240 s; the next doubling gives 480, which is cut to 300
// and stays there.
void back_off(const std::string& machine, TimePoint now) {
  BackoffTable& t = held_backoff();
  std::lock_guard guard(t.lock);
  auto it = t.machines.find(machine);
  milliseconds next = it == t.machines.end() ? kFirstBackoff : it->second.backoff * 2;
  next = std::min(next, kLongestBackoff);
  t.machines[machine] = Backoff{now + next, next};
}

void forget_backoff(const std::string& machine) {
  BackoffTable& t = held_backoff();
  std::lock_guard guard(t.lock);
  t.machines.erase(machine);
}

using Answer = std::expected<nlohmann::json, std::string>;

asio::awaitable<Answer> ask_in_time(const machines::ServerConfig& server, std::string command,
                                    nlohmann::json args) {
  co_return co_await machines::ask_machine(server, std::move(command), std::move(args),
                                           kHeldAskLimit);
}

// Gives up the error text: nullopt means the ask failed, while a JSON null is a real answer, and
// check_hold treats the two differently.
asio::awaitable<std::optional<nlohmann::json>> ask_quietly(const machines::ServerConfig& server,
                                                           std::string command,
                                                           nlohmann::json args) {
  auto answer = co_await ask_in_time(server, std::move(command), std::move(args));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// An unset flag goes out as JSON null, which keeps it distinct from false.
nlohmann::json flag(const std::optional<bool>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

// Drop takes the hold out of the file undelivered; Fail leaves it there, backs the machine off and
// ends the visit.
enum class Step { Deliver, Drop, Fail };

// Whether the hold still makes sense. A hold that removes a worktree is
// looked at even without a head, for one thing only: a session resumed
// meanwhile and mid-turn keeps its worktree (and the work in it).
asio::awaitable<Step> check_hold(const machines::ServerConfig& server, const Held& entry) {
  if (!entry.head && !entry.remove_worktree) co_return Step::Deliver;
  nlohmann::json which = {{"sessionId", entry.session_id}};
  auto answer = co_await ask_quietly(server, "session_index_item", std::move(which));
  if (!answer) co_return Step::Fail;
  std::optional<records::SessionIndexItem> item;
  if (!answer->is_null()) {
    if (auto read = records::session_record_from_value(*answer)) item = std::move(*read);
  }
  // Without a head, a missing or archived session does not stop delivery; only one in progress
  // does.
  if (!entry.head) {
    const bool busy = item && item->status == records::SessionStatus::InProgress;
    co_return busy ? Step::Drop : Step::Deliver;
  }
  if (!item) co_return Step::Drop;
  if (item->archived || item->status == records::SessionStatus::InProgress) co_return Step::Drop;
  std::optional<std::string> branch;
  if (item->worktree_removed) {
    branch = item->branch;
  } else {
    nlohmann::json folder = {{"cwd", item->cwd}};
    auto work = co_await ask_quietly(server, "work_status", std::move(folder));
    if (!work) co_return Step::Fail;
    if (work->is_object()) {
      auto it = work->find("branch");
      if (it != work->end() && it->is_string()) branch = it->get<std::string>();
    }
  }
  // The head is set here, so a branch that could not be determined compares unequal and the hold
  // is dropped.
  co_return branch == entry.head ? Step::Deliver : Step::Drop;
}

struct MachineOutcome {
  std::vector<LandedItem> landed;
  // Set only once the file was rewritten, so landed may be filled while this is false, and may be
  // empty while it is true, as when the handled holds were all dropped.
  bool changed = false;
};

asio::awaitable<MachineOutcome> offer_machine(const std::string& id,
                                              const std::vector<machines::ServerConfig>& servers,
                                              runtime::Clock& clock) {
  MachineOutcome out;
  auto lock = machine_lock(id);
  auto guard = co_await lock->lock();
  // Read again under the lock, because an earlier holder of it may have delivered or dropped
  // entries since the pass collected its ids.
  auto all = co_await load_held_flags();
  std::vector<Held> entries;
  if (all) {
    for (auto& h : *all) {
      if (h.machine == id) entries.push_back(std::move(h));
    }
  }
  auto server = std::ranges::find(servers, id, &machines::ServerConfig::id);
  if (server == servers.end()) co_return out;
  // One reading serves the whole visit, so a back-off counts from here: after an ask that ran 15
  // s, 15 of the first 30 s remain.
  const TimePoint now = clock.monotonic_now();
  if (waiting_out(id, now) || server->off) co_return out;

  std::vector<Held> done;
  for (const auto& entry : entries) {
    const Step step = co_await check_hold(*server, entry);
    if (step == Step::Fail) {
      // The remaining holds wait for a later pass, but those already in done are still removed
      // from the file below.
      back_off(id, now);
      break;
    }
    if (step == Step::Drop) {
      done.push_back(entry);
      continue;
    }
    nlohmann::json flags = {{"sessionId", entry.session_id},
                            {"aside", flag(entry.aside)},
                            {"pinned", flag(entry.pinned)},
                            {"archived", flag(entry.archived)}};
    auto delivered = co_await ask_in_time(*server, "set_session_flags", std::move(flags));
    if (!delivered) {
      log_line("[held flags err] " + log_safe(server->name) + ": " + log_safe(delivered.error()));
      back_off(id, now);
      break;
    }
    nlohmann::json item = std::move(*delivered);
    std::optional<std::string> worktree_error;
    // A failed removal does not undo the flags: the hold still counts as handled, and the error
    // travels with the landed item.
    if (!item.is_null() && entry.remove_worktree) {
      nlohmann::json which = {{"sessionId", entry.session_id}};
      auto removed = co_await ask_in_time(*server, "remove_session_worktree", std::move(which));
      if (removed) {
        item = std::move(*removed);
      } else {
        worktree_error = removed.error();
      }
    }
    forget_backoff(id);
    if (!item.is_null()) out.landed.push_back({id, std::move(item), std::move(worktree_error)});
    note_landed(entry);
    done.push_back(entry);
  }
  if (done.empty()) co_return out;
  // Only entries equal to those handled go: a newer hold stored meanwhile
  // for the same session stays for the next pass.
  std::function<void(std::vector<Held>&)> change = [done](std::vector<Held>& list) {
    std::erase_if(list, [&](const Held& h) { return std::ranges::find(done, h) != done.end(); });
  };
  auto written = co_await update_held(std::move(change));
  if (!written) {
    // They did land: the pass still reports them, while the file keeps
    // offering them until a write-back succeeds.
    log_line("[held flags err] " + log_safe(written.error()));
    co_return out;
  }
  out.changed = true;
  co_return out;
}

}  // namespace

asio::awaitable<bool> apply_held_flags(std::optional<std::string> only_machine,
                                       events::EventSink& sink, runtime::Clock& clock) {
  auto held = co_await load_held_flags();
  if (held && held->empty()) co_return false;
  std::set<std::string> ids;
  if (held) {
    for (const auto& h : *held) {
      if (!only_machine || h.machine == *only_machine) ids.insert(h.machine);
    }
  }
  if (ids.empty()) co_return true;
  const std::vector<machines::ServerConfig> servers = co_await machines::load_servers();
  std::vector<LandedItem> landed;
  bool changed = false;
  for (const auto& id : ids) {
    MachineOutcome outcome = co_await offer_machine(id, servers, clock);
    changed = changed || outcome.changed;
    for (auto& item : outcome.landed) landed.push_back(std::move(item));
  }
  if (changed) co_await announce_held_flags(sink, std::move(landed));
  co_return true;
}

asio::awaitable<void> flush_held_flags(std::string machine, events::EventSink& sink,
                                       runtime::Clock& clock) {
  // Must come before the pass, which would otherwise skip a machine whose wait has not ended.
  forget_backoff(machine);
  co_await apply_held_flags(std::move(machine), sink, clock);
}

asio::awaitable<void> run_held_flags_loop(events::EventSink& sink, milliseconds period,
                                          runtime::Clock& clock) {
  TimePoint tick = clock.monotonic_now();
  for (;;) {
    co_await apply_held_flags(std::nullopt, sink, clock);
    // Ticks advance from the previous tick, not from the end of the pass: with a 30 s period, a 10
    // s pass is followed by a 20 s sleep, while a 70 s pass resets the tick to now and the next
    // starts at once.
    tick += period;
    const TimePoint now = clock.monotonic_now();
    if (tick > now) {
      co_await clock.sleep_for(std::chrono::duration_cast<milliseconds>(tick - now));
    } else {
      tick = now;
    }
  }
}

void forget_held_backoff_for_tests() {
  BackoffTable& t = held_backoff();
  std::lock_guard guard(t.lock);
  t.machines.clear();
}

}  // namespace nolm::stalls
