/*
 * Keeps what other machines last reported about their tasks in one process-wide map that is
 * mirrored to a JSON file. An operation takes the tracker lock, loads the file if that has not
 * been done yet, then searches or edits the map, and after an edit writes the whole map back
 * before the lock goes. Storing facts or marking a machine offline then wakes the stall scan,
 * after the lock is released. Lookups return copies, so callers hold nothing that points into the
 * map.
 */
#include "stalls/stall_tracker.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "remote/parent_reports.h"
#include "stalls/stall_signal.h"
#include "store/data_dir.h"
#include "store/json_file.h"

namespace nolm::stalls {

namespace {

struct Tracked {
  runtime::AsyncMutex lock;
  StallTracker tracker;  // guarded by lock
};

// Made on first use and never deleted, so a task still running while the process exits cannot meet
// a destroyed lock or map.
Tracked& tracked() {
  static auto* t = new Tracked;
  return *t;
}

asio::awaitable<Result<std::filesystem::path>> stall_remote_path() {
  auto dir_or = co_await store::resolve_data_dir();
  auto dir = CO_TRY(std::move(dir_or));
  co_return dir / "stall-remote.json";
}

}  // namespace

asio::awaitable<TrackerGuard> lock_tracker() {
  Tracked& t = tracked();
  auto guard = co_await t.lock.lock();
  co_return TrackerGuard(std::move(guard), &t.tracker);
}

asio::awaitable<void> load_stall_remote(StallTracker& tracker) {
  if (tracker.remote_loaded) co_return;
  // Set first: a file that fails to read is not tried again.
  tracker.remote_loaded = true;
  auto path = co_await stall_remote_path();
  // Without a data directory the map stays as it is, and the flag set above keeps later calls from
  // trying again.
  if (!path) co_return;
  auto read = co_await store::read_json_file<std::map<std::string, RemoteFacts>>(*path);
  tracker.remote = read ? std::move(*read) : std::map<std::string, RemoteFacts>{};
}

asio::awaitable<void> save_stall_remote(const StallTracker& tracker) {
  auto path = co_await stall_remote_path();
  if (!path) {
    log_line("[stalls err] " + log_safe(path.error()));
    co_return;
  }
  std::string text = json::to_string(tracker.remote);
  auto saved = co_await store::write_atomic(*path, std::move(text));
  if (!saved) log_line("[stalls err] " + log_safe(saved.error()));
}

std::vector<git::TaskFacts> parse_task_facts_list(const std::vector<nlohmann::json>& values) {
  std::vector<git::TaskFacts> out;
  for (const auto& value : values) {
    auto facts = json::from_json<git::TaskFacts>(value);
    if (facts) out.push_back(std::move(*facts));
  }
  return out;
}

asio::awaitable<void> store_remote_facts(std::string machine_id, std::string machine_name,
                                         std::optional<std::vector<nlohmann::json>> facts) {
  {
    // The inner block ends this guard's life before stall_wake below, so a woken scan need not
    // wait for this task to let go.
    auto tracker = co_await lock_tracker();
    co_await load_stall_remote(*tracker);
    if (!facts) {
      // No facts differs from an empty list: an empty list keeps the machine's entry with no tasks
      // in it. The file is written only if an entry was really removed.
      if (tracker->remote.erase(machine_id) > 0) co_await save_stall_remote(*tracker);
      co_return;
    }
    RemoteFacts entry;
    entry.facts = parse_task_facts_list(*facts);
    // The id is copied because it is still needed as the map key below. The false puts a machine
    // that was marked offline back online.
    entry.machine = RemoteMachine{machine_id, std::move(machine_name), false};
    if (auto old = tracker->remote.find(machine_id); old != tracker->remote.end()) {
      entry.said = std::move(old->second.said);
      tracker->remote.erase(old);
    }
    // With texts kept for a, b and c, and facts that list a as idle and b as busy, only the text
    // of a stays.
    std::erase_if(entry.said, [&](const auto& said) {
      return std::ranges::none_of(entry.facts, [&](const git::TaskFacts& f) {
        return f.item.session_id == said.first && !f.busy;
      });
    });
    tracker->remote[machine_id] = std::move(entry);
    co_await save_stall_remote(*tracker);
  }
  stall_wake();
}

asio::awaitable<void> note_remote_said(std::string machine_id,
                                       const std::vector<remote::Report>& reports) {
  auto tracker = co_await lock_tracker();
  co_await load_stall_remote(*tracker);
  auto entry = tracker->remote.find(machine_id);
  // Reports from a machine without stored facts are dropped, so its facts have to arrive first.
  if (entry == tracker->remote.end()) co_return;
  bool recorded = false;
  for (const remote::Report& report : reports) {
    if (report.text.starts_with("Stall nudge:")) continue;
    const bool quiet = std::ranges::any_of(entry->second.facts, [&](const git::TaskFacts& f) {
      return f.item.session_id == report.child && !f.busy;
    });
    if (!quiet) continue;
    entry->second.said[report.child] = report.text;
    recorded = true;
  }
  // One write covers the whole batch, and a batch that recorded nothing leaves the file alone.
  if (recorded) co_await save_stall_remote(*tracker);
}

asio::awaitable<void> mark_remote_offline(std::string machine_id) {
  {
    auto tracker = co_await lock_tracker();
    co_await load_stall_remote(*tracker);
    auto it = tracker->remote.find(machine_id);
    // A repeated call ends here with no write and no wake-up. The machine is optional in the
    // record, so it is tested before it is read.
    if (it == tracker->remote.end() || !it->second.machine || it->second.machine->offline)
      co_return;
    it->second.machine->offline = true;
    co_await save_stall_remote(*tracker);
  }
  stall_wake();
}

asio::awaitable<std::optional<records::SessionIndexItem>> cached_remote_session(
    std::string session_id) {
  auto tracker = co_await lock_tracker();
  co_await load_stall_remote(*tracker);
  // The map is ordered by machine id, so if two machines report the same session the one with the
  // smaller id answers.
  for (const auto& [machine, reported] : tracker->remote) {
    for (const auto& facts : reported.facts) {
      if (facts.item.session_id == session_id) co_return facts.item;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<records::SessionIndexItem>> remote_tasks_with_pr(
    std::function<bool(const github::PrMark&)> pr) {
  std::vector<records::SessionIndexItem> out;
  auto tracker = co_await lock_tracker();
  co_await load_stall_remote(*tracker);
  for (const auto& [machine, reported] : tracker->remote) {
    for (const auto& facts : reported.facts) {
      // The callback runs with the tracker lock held, so it must not wait for anything that needs
      // this lock.
      if (facts.pr && pr(*facts.pr)) out.push_back(facts.item);
    }
  }
  co_return out;
}

// Also clears remote_loaded. It takes no lock, so no other task may be using the tracker at that
// moment.
void forget_stall_tracker_for_tests() { tracked().tracker = StallTracker{}; }

}  // namespace nolm::stalls
