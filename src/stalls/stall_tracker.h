#pragma once
// The process-wide stall state behind one asynchronous lock: what other
// machines reported of their tasks ("stall-remote.json", written compact),
// and what the stall scan and watcher keep between passes. A task holding
// both this lock and the stalls cache's takes this one first, and neither
// is held across a GitHub call, an event or a nudge.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "git/pr_mark.h"
#include "git/task_facts.h"
#include "json/codec.h"
#include "runtime/async_mutex.h"

namespace nolm::remote {
struct Report;
}

namespace nolm::stalls {

namespace asio = boost::asio;

struct RemoteMachine {
  std::string id;
  std::string name;
  bool offline = false;
  friend bool operator==(const RemoteMachine&, const RemoteMachine&) = default;
};
NOLM_JSON_RECORD(RemoteMachine, "RemoteMachine", field("id", &RemoteMachine::id),
                 field("name", &RemoteMachine::name), field("offline", &RemoteMachine::offline))

// What one other machine last reported; `said` maps a task's session id to
// the text of the last report that task sent.
struct RemoteFacts {
  std::optional<RemoteMachine> machine;
  std::vector<git::TaskFacts> facts;
  std::map<std::string, std::string> said;
  friend bool operator==(const RemoteFacts&, const RemoteFacts&) = default;
};
NOLM_JSON_RECORD(RemoteFacts, "RemoteFacts", field("machine", &RemoteFacts::machine),
                 field("facts", &RemoteFacts::facts),
                 field("said", &RemoteFacts::said, kDefault | kOmitEmpty))

// One repository's open pull requests as last listed; times in ms since the
// epoch.
struct PrListCache {
  std::vector<github::PrMark> prs;
  int64_t fetched_at = 0;
  int64_t tried_at = 0;
  int64_t due_at = 0;
  bool settled = false;
};

struct ChangeSeen {
  std::string modified;
  int64_t seen_at = 0;
};

struct MergeWatch {
  uint64_t number = 0;
  github::PrMarkState state = github::PrMarkState::Open;
};

struct StallTracker {
  std::map<std::string, RemoteFacts> remote;  // by machine id
  bool remote_loaded = false;
  std::map<std::string, PrListCache> pr_lists;          // by list key
  std::map<std::string, ChangeSeen> change_seen;        // by session id
  std::map<std::string, int64_t> ready_since;           // by readiness key
  std::map<std::string, nlohmann::json> last_payloads;  // by bot id
  std::map<std::string, MergeWatch> merge_watch;        // by session id
  std::map<std::string, int64_t> nudge_attempts;        // by stall key
};

// The tracker with its lock held while the guard lives.
class TrackerGuard {
 public:
  StallTracker& operator*() const { return *tracker_; }
  StallTracker* operator->() const { return tracker_; }

 private:
  friend asio::awaitable<TrackerGuard> lock_tracker();
  TrackerGuard(runtime::AsyncMutex::Guard guard, StallTracker* tracker)
      : guard_(std::move(guard)), tracker_(tracker) {}
  runtime::AsyncMutex::Guard guard_;
  StallTracker* tracker_;
};
asio::awaitable<TrackerGuard> lock_tracker();

// With the lock held: fills the remote facts from "stall-remote.json" once
// per process (an unreadable file is empty, silently).
asio::awaitable<void> load_stall_remote(StallTracker& tracker);
// With the lock held: writes the whole map compact; a failure is logged
// "[stalls err] {}".
asio::awaitable<void> save_stall_remote(const StallTracker& tracker);

// The values that read as TaskFacts, in order; the others are dropped.
std::vector<git::TaskFacts> parse_task_facts_list(const std::vector<nlohmann::json>& values);

// A machine's report: without facts its entry goes (no wake-up); with facts
// the entry is rebuilt online, its `said` kept for tasks still present and
// not busy, and the stall scan woken.
asio::awaitable<void> store_remote_facts(std::string machine_id, std::string machine_name,
                                         std::optional<std::vector<nlohmann::json>> facts);
// The last words of the machine's tasks, from the reports it handed over:
// a report is kept (the later of one task winning) only for a task its facts
// hold as not busy, and never a nudge of ours ("Stall nudge:") echoed back.
asio::awaitable<void> note_remote_said(std::string machine_id,
                                       const std::vector<remote::Report>& reports);
// Marks the machine's facts offline (and wakes the scan) unless they are
// already, or there are none.
asio::awaitable<void> mark_remote_offline(std::string machine_id);
// The reported item of a task that runs on another machine.
asio::awaitable<std::optional<records::SessionIndexItem>> cached_remote_session(
    std::string session_id);

// Copies of the reported items of other machines' tasks whose pull request
// `pr` takes, in the records' order.
asio::awaitable<std::vector<records::SessionIndexItem>> remote_tasks_with_pr(
    std::function<bool(const github::PrMark&)> pr);

// Empties the tracker so the next use loads the file again (tests).
void forget_stall_tracker_for_tests();

}  // namespace nolm::stalls
