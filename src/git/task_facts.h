#pragma once
// What the stall watcher knows of one local task: its index entry, whether
// it is busy, asking or running background work, and the pull request of its
// branch from the project's listing. Remote reports use the same builder.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "git/pr_mark.h"
#include "json/codec.h"
#include "records/session_index_item.h"

namespace nolm::git {

struct TaskFacts {
  records::SessionIndexItem item;
  bool busy = false;
  bool asking = false;
  bool background = false;
  std::optional<github::PrMark> pr;
  bool pr_fresh = false;
  bool pr_known = false;
  std::optional<std::string> machine;  // unset for a local task
  bool offline = false;
  friend bool operator==(const TaskFacts&, const TaskFacts&) = default;
};
NOLM_JSON_RECORD(TaskFacts, "TaskFacts", field("item", &TaskFacts::item),
                 field("busy", &TaskFacts::busy), field("asking", &TaskFacts::asking),
                 field("background", &TaskFacts::background), field("pr", &TaskFacts::pr),
                 field("prFresh", &TaskFacts::pr_fresh, kDefault),
                 field("prKnown", &TaskFacts::pr_known, kDefault),
                 field("machine", &TaskFacts::machine, kOmitNone),
                 field("offline", &TaskFacts::offline, kDefault))

// The watcher's sets of session ids.
struct TaskSets {
  std::unordered_set<std::string> asking;
  std::unordered_set<std::string> background;
  // Sessions whose background work does not count.
  std::unordered_set<std::string> background_ignored;
};

// One project's pull requests as last listed.
struct PrListingSnapshot {
  std::vector<github::PrMark> prs;
  std::chrono::system_clock::time_point taken;
  bool known = false;
};

using TaskTimes = std::map<std::string, std::chrono::system_clock::time_point>;

// Among the pull requests whose head is `branch`, in list order: the first,
// replaced by a later open one of lower rank (open, open draft, other).
std::optional<github::PrMark> pick_branch_pr(const std::vector<github::PrMark>& prs,
                                             const std::string& branch);

// The facts of one local task. A session without a time in `times` counts
// as the latest possible time, so no listing is fresh for it.
TaskFacts local_task_facts(const records::SessionIndexItem& item, const TaskSets& sets,
                           const std::map<std::string, PrListingSnapshot>& listings,
                           const TaskTimes& times);

}  // namespace nolm::git
