/*
 * Scans the tasks below each bot's chats for stalls and pull requests that need attention, and
 * pushes the result to listeners. scan_stalls has two phases: under the tracker lock it decides
 * which pull request lists are due, fetches them with the lock released, then reads the inputs
 * again, stores the lists, joins local and remote facts and builds rows per bot. Changed payloads
 * and merges go out after the lock is dropped, and rows fit for a nudge go to one background watch
 * at a time. The tracker carries what must last from one scan to the next.
 */
#include "orchestration/stall_scan.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/time.h"
#include "bots/session_notes.h"
#include "events/event_sink.h"
#include "github/client/open_prs.h"
#include "github/client/pulls.h"
#include "machines/fact_machines.h"
#include "orchestration/fan_out.h"
#include "orchestration/merged_pr.h"
#include "orchestration/stall_watch.h"
#include "remote/parent_reports.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "stalls/live_sets.h"
#include "stalls/stall_signal.h"
#include "stalls/stall_store.h"
#include "store/session_index.h"

namespace nolm::orchestration {

namespace {

using records::SessionIndexItem;
using stalls::StallTracker;

int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An RFC 3339 stamp in ms; none when it does not parse.
std::optional<int64_t> stamp_ms(std::string_view text) {
  auto parts = parse_rfc3339_parts(text);
  if (!parts) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(parts->utc.time_since_epoch() +
                                                               parts->fraction)
      .count();
}

// "/a/b//" becomes "/a/b", and "/" becomes empty. Both sides of a folder comparison must go
// through this.
std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The parent a task is listed under: its parent while that is a live
// session, else the adopting session, else the named id.
std::string parent_of(const SessionIndexItem& s, const std::set<std::string>& live) {
  // The caller must have checked that parent_session_id is set; TaskTree skips sessions without
  // one before it calls this.
  const std::string& named = *s.parent_session_id;
  if (live.contains(named)) return named;
  if (s.adopted_by) return *s.adopted_by;
  return named;
}

git::TaskSets task_sets(const stalls::LiveSessionSets& live) {
  // Background work counts only while the session serves no port.
  return git::TaskSets{live.asking, live.background, live.serving};
}

// Hands over at most one listing, the one cached for the item's project path; without a cache
// entry the map stays empty. The tracker is read without locking, so the caller must hold its
// lock.
git::TaskFacts facts_here(const SessionIndexItem& item, const git::TaskSets& sets,
                          const StallTracker& tracker) {
  std::map<std::string, git::PrListingSnapshot> listings;
  if (auto it = tracker.pr_lists.find(item.project_path); it != tracker.pr_lists.end()) {
    git::PrListingSnapshot snap;
    snap.prs = it->second.prs;
    snap.taken =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(it->second.fetched_at));
    snap.known = it->second.settled;
    listings.emplace(item.project_path, std::move(snap));
  }
  git::TaskTimes times;
  if (auto it = tracker.change_seen.find(item.session_id); it != tracker.change_seen.end()) {
    times.emplace(item.session_id, std::chrono::system_clock::time_point(
                                       std::chrono::milliseconds(it->second.seen_at)));
  }
  return git::local_task_facts(item, sets, listings, times);
}

// The same states that make build_stall_rows skip a task, so no list is fetched for a task that
// would get no row anyway.
bool wants_list(const git::TaskFacts& f) {
  return !f.busy && !f.asking && !f.background && !f.item.aside && !f.item.continue_at;
}

std::optional<std::string> remote_list_key(const git::TaskFacts& f) {
  if (!f.pr) return std::nullopt;
  auto repo = github::pull_request_repo(f.pr->url);
  if (!repo) return std::nullopt;
  // The prefix keeps repository keys apart from the project paths that key the lists of local
  // tasks in the same map.
  return "github:" + *repo;
}

std::string fix_text(const std::string& status, uint64_t number) {
  const std::string n = std::to_string(number);
  if (status == "behind") return "PR #" + n + " is behind its base branch.";
  if (status == "checksFailing") return "PR #" + n + " has failing checks.";
  if (status == "conflict") return "PR #" + n + " has merge conflicts.";
  // The fall-through is for "changesRequested": build_stall_rows calls this only for that status
  // and the three above.
  return "A review on PR #" + n + " asked for changes.";
}

// A draft's failing checks count as the draft itself.
std::string scan_status(const github::PrMark& pr) {
  std::string status = pr_status(pr);
  // "draft" is not a fixable status, so such a pull request gives a waiting row at most, not a
  // fix.
  if (status == "checksFailing" && pr.is_draft) return "draft";
  return status;
}

struct Fetched {
  std::string key;
  int64_t started = 0;
  std::expected<std::vector<github::PrMark>, issues::PrUnavailable> result;
};

asio::awaitable<Fetched> fetch_list(std::string key, runtime::Clock* clock) {
  // The time is taken before the request goes out, so the list's age counts from the start of the
  // fetch, however long it takes. The key is copied here because the next line moves it.
  Fetched out{key, ms_of(clock->now()), {}};
  out.result = co_await github::fetch_open_prs(std::move(key), github::kOpenPrsLimit);
  co_return out;
}

// A success may be fetched again after 30 seconds, a passing error after one minute and a settled
// one after ten. With started at 1000000, due_at is 1030000, 1060000 or 1600000. An error leaves
// prs and fetched_at of the entry as they were.
void store_fetched(StallTracker& tracker, const Fetched& f) {
  stalls::PrListCache& list = tracker.pr_lists[f.key];
  list.tried_at = f.started;
  if (f.result) {
    list.prs = *f.result;
    list.fetched_at = f.started;
    list.due_at = f.started + 30000;
    list.settled = true;
    return;
  }
  // A missing command line tool or remote is an answer in itself: the list counts as settled, with
  // no pull requests to wait for, instead of staying unknown.
  const bool settles = std::holds_alternative<issues::unavailable::NoCli>(f.result.error()) ||
                       std::holds_alternative<issues::unavailable::NoRemote>(f.result.error());
  list.due_at = f.started + (settles ? 600000 : 60000);
  if (settles) list.settled = true;
}

// Holds copies, so a merge can still be reported once the tracker lock and the scan's maps are
// gone.
struct MergeReport {
  SessionIndexItem item;
  uint64_t number = 0;
  std::string url;
};

}  // namespace

// children_ keeps pointers into `sessions`, so that vector must outlive the tree and must not grow
// or be reordered while the tree is in use.
TaskTree::TaskTree(const std::vector<SessionIndexItem>& sessions) {
  std::set<std::string> live;
  for (const auto& s : sessions) {
    if (!s.archived) live.insert(s.session_id);
  }
  for (const auto& s : sessions) {
    if (s.archived || !s.parent_session_id || s.routine_run) continue;
    std::string parent = parent_of(s, live);
    // A session named as its own parent is left out, as it would otherwise hang below itself.
    if (parent == s.session_id) continue;
    children_[parent].push_back(&s);
  }
  // Each level newest first, once for every walk.
  for (auto& [parent, level] : children_) {
    // A stamp that does not parse counts as 0 and sorts last; equal stamps keep the order of the
    // session list.
    std::ranges::stable_sort(level, [](const SessionIndexItem* a, const SessionIndexItem* b) {
      return stamp_ms(a->created).value_or(0) > stamp_ms(b->created).value_or(0);
    });
  }
}

// Walks depth first, each task followed by its own children before its next sibling. A chat with
// children A (newer) and B, where A has child D, gives A, D, B.
std::vector<SessionIndexItem> TaskTree::below(const std::vector<std::string>& chats) const {
  // The chats count as visited from the start, so they are not listed as tasks themselves. The set
  // also ends the walk when parent links form a loop.
  std::set<std::string> visited(chats.begin(), chats.end());
  std::vector<SessionIndexItem> out;
  std::function<void(const std::vector<const SessionIndexItem*>&)> walk =
      [&](const std::vector<const SessionIndexItem*>& level) {
        for (const SessionIndexItem* s : level) {
          if (!visited.insert(s->session_id).second) continue;
          out.push_back(*s);
          if (auto it = children_.find(s->session_id); it != children_.end()) walk(it->second);
        }
      };
  std::vector<const SessionIndexItem*> first;
  for (const auto& chat : chats) {
    if (auto it = children_.find(chat); it != children_.end()) {
      first.insert(first.end(), it->second.begin(), it->second.end());
    }
  }
  // Each chat's level is sorted on its own, so joining several of them needs another sort to be
  // newest first as a whole.
  std::ranges::stable_sort(first, [](const SessionIndexItem* a, const SessionIndexItem* b) {
    return stamp_ms(a->created).value_or(0) > stamp_ms(b->created).value_or(0);
  });
  walk(first);
  return out;
}

std::vector<SessionIndexItem> bot_tasks(const std::vector<SessionIndexItem>& sessions,
                                        const std::vector<std::string>& chats) {
  return TaskTree(sessions).below(chats);
}

// Adds to the bots' tasks the sessions that owe a report to a parent, and whatever is below them.
// A session can appear more than once, so callers gather the results by id or in sets.
std::vector<SessionIndexItem> all_bot_tasks(const StallInputs& inputs) {
  const TaskTree tree(inputs.sessions);
  std::vector<SessionIndexItem> out;
  for (const auto& bot : inputs.bots) {
    if (bot.chats.empty()) continue;
    auto tasks = tree.below(bot.chats);
    out.insert(out.end(), tasks.begin(), tasks.end());
  }
  for (const auto& s : inputs.sessions) {
    if (!s.archived && std::ranges::find(inputs.owed, s.session_id) != inputs.owed.end())
      out.push_back(s);
  }
  auto below = tree.below(inputs.owed);
  out.insert(out.end(), below.begin(), below.end());
  return out;
}

// The order of the tests is the ranking: merged, then conflict, then the state of the checks, then
// draft, then the review, and the merge state last. A blocked pull request with failing checks and
// requested changes is therefore "checksFailing".
std::string pr_status(const github::PrMark& pr) {
  if (pr.state == github::PrMarkState::Merged) return "merged";
  if (pr.mergeable == "CONFLICTING" || pr.merge_state_status == "DIRTY") return "conflict";
  std::string base;
  if (pr.is_draft) {
    // GitHub works out mergeability in the background, so a missing or UNKNOWN value means not
    // known yet, not that the merge is barred.
    base = "draft";
  } else if (!pr.mergeable || pr.mergeable == "UNKNOWN" || !pr.merge_state_status) {
    base = "unknown";
  } else if (*pr.merge_state_status == "UNSTABLE") {
    base = "unstable";
  } else if (*pr.merge_state_status == "BLOCKED") {
    base = "blocked";
  } else if (*pr.merge_state_status == "UNKNOWN") {
    base = "unknown";
  } else if (*pr.merge_state_status == "BEHIND") {
    base = "behind";
  } else {
    // Any merge state not named above ends up here, CLEAN among them.
    base = "ready";
  }
  if (pr.checks_state == github::PrChecksState::Running) return "checksRunning";
  if (pr.checks_state == github::PrChecksState::Failing) return "checksFailing";
  if (pr.is_draft) return "draft";
  if (pr.review_decision == "CHANGES_REQUESTED") return "changesRequested";
  if (pr.review_decision == "REVIEW_REQUIRED") return "needsReview";
  // Reached when the checks themselves read neither running nor failing; UNSTABLE still tells of a
  // check that did not pass.
  if (base == "unstable") return "checksFailing";
  return base;
}

// ready_since holds -1 for a pull request last seen as not ready, 0 for one already ready when
// first seen, and otherwise the time it turned ready. Seen as "behind" it gets -1; seen "ready" at
// 5000 it becomes 5000 and stays so while ready. "unknown" leaves the entry alone.
std::vector<BuiltRow> build_stall_rows(const std::vector<ScanTask>& tasks,
                                       std::map<std::string, int64_t>& ready_since, int64_t now) {
  std::vector<BuiltRow> rows;
  for (const auto& task : tasks) {
    const git::TaskFacts& f = task.facts;
    const SessionIndexItem& item = f.item;
    std::optional<std::string> status;
    if (f.pr) status = scan_status(*f.pr);
    // Without a pull request the status is empty too, so a key ending in "undefined" is looked up
    // but never stored.
    const std::string ready_key =
        item.session_id + ":" + (f.pr ? std::to_string(f.pr->number) : std::string("undefined"));
    if (status == "ready") {
      auto [it, added] = ready_since.try_emplace(ready_key, 0);
      if (!added && it->second == -1) it->second = now;
    } else if (status && status != "unknown") {
      ready_since[ready_key] = -1;
    }
    // Comes after the ready_since update, so a busy or set-aside task still has the moment its
    // pull request turned ready on record.
    if (!f.pr_known || f.busy || f.background || f.asking || item.aside || item.continue_at)
      continue;
    auto seen = ready_since.find(ready_key);
    // A pull request that was ready and now reads "unknown" is treated as still ready and marked
    // as checking, so its row does not vanish while the state is worked out again.
    const bool was_ready = status == "unknown" && seen != ready_since.end() && seen->second >= 0;
    if (status == "merged" || status == "checksRunning" || (status == "unknown" && !was_ready))
      continue;
    // A stamp that does not parse counts as now, so the task looks freshly touched rather than
    // endlessly old.
    const int64_t modified = stamp_ms(item.modified).value_or(now);

    BuiltRow built;
    StallRow& row = built.row;
    row.item = item;
    row.pr = f.pr;
    if (task.machine) {
      row.machine = task.machine->name;
      row.offline = task.machine->offline;
    }
    if (f.pr) row.repo = github::pull_request_repo(f.pr->url);
    if (item.need) {
      auto at = stamp_ms(item.need->at);
      auto mod = stamp_ms(item.modified);
      // A need older than the last change no longer describes the task and is not shown; the same
      // goes when either stamp does not parse.
      if (at && mod && *at >= *mod) row.need = item.need->text;
    }
    if (f.pr && (status == "ready" || was_ready)) {
      const int64_t first_ready = seen != ready_since.end() ? seen->second : 0;
      // The wait starts at the later of the two. Modified at 2000 and ready at 5000 gives 5000; an
      // entry of 0 leaves the modified stamp to decide.
      row.since = std::max(modified, first_ready);
      if (now - row.since < kStallThresholdMs) continue;
      row.kind = StallKind::Ready;
      row.checking = was_ready;
      row.key = item.session_id + ":ready:" + std::to_string(f.pr->number) + ":" + item.modified;
      rows.push_back(std::move(built));
      continue;
    }
    row.kind = StallKind::Waiting;
    row.since = modified;
    const bool fixable = status == "behind" || status == "checksFailing" || status == "conflict" ||
                         status == "changesRequested";
    const bool old_enough = now - modified >= kStallThresholdMs;
    if (fixable) {
      // A fixable problem is shown at once when the pull request facts are fresh; from older facts
      // it has to wait out the threshold like a plain waiting task.
      if (!old_enough && !f.pr_fresh) continue;
      built.fix = StallFix{*status, fix_text(*status, f.pr->number)};
      row.key = item.session_id + ":" + *status + ":" + item.modified;
    } else {
      if (!old_enough) continue;
      row.key = item.session_id + ":waiting:" + item.modified;
    }
    rows.push_back(std::move(built));
  }
  std::ranges::stable_sort(
      rows, [](const BuiltRow& a, const BuiltRow& b) { return a.row.since < b.row.since; });
  return rows;
}

// A fix asked for another pull request number, or for a status that has since changed, is stale:
// "behind" is stale once the status is "checksFailing". "unknown" proves nothing, so the ask is
// kept.
bool fix_is_stale(const stalls::FixAsk& fix, const github::PrMark& pr) {
  if (pr.number != fix.pr) return true;
  const std::string status = scan_status(pr);
  if (status == fix.status || status == "unknown") return false;
  return true;
}

// A source that fails to load leaves its part empty and the others still count; without sessions,
// the bots come out with no chats.
asio::awaitable<StallInputs> gather_stall_inputs() {
  StallInputs inputs;
  if (auto sessions = co_await store::load_sessions()) inputs.sessions = std::move(*sessions);
  if (auto bots = co_await bots::read_bots_file()) {
    for (auto& bot : *bots) {
      ScanBot scan{std::move(bot), {}};
      std::vector<const SessionIndexItem*> chats;
      const std::string folder = without_trailing_slashes(scan.bot.path);
      for (const auto& s : inputs.sessions) {
        if (!s.archived && without_trailing_slashes(s.cwd) == folder) chats.push_back(&s);
      }
      // Oldest first, because scan_stalls takes the last entry as the bot's current chat.
      std::ranges::stable_sort(chats, [](const SessionIndexItem* a, const SessionIndexItem* b) {
        return stamp_ms(a->created).value_or(0) < stamp_ms(b->created).value_or(0);
      });
      for (const auto* chat : chats) scan.chats.push_back(chat->session_id);
      inputs.bots.push_back(std::move(scan));
    }
  }
  inputs.owed = co_await remote::load_parent_reports();
  co_return inputs;
}

asio::awaitable<std::vector<nlohmann::json>> parent_poll_facts(std::vector<std::string> children) {
  std::vector<SessionIndexItem> sessions;
  if (auto loaded = co_await store::load_sessions()) sessions = std::move(*loaded);
  std::vector<SessionIndexItem> tasks;
  for (const auto& s : sessions) {
    if (!s.archived && std::ranges::find(children, s.session_id) != children.end())
      tasks.push_back(s);
  }
  auto below = TaskTree(sessions).below(children);
  tasks.insert(tasks.end(), below.begin(), below.end());

  const git::TaskSets sets = task_sets(stalls::snapshot_shared_map());
  std::vector<nlohmann::json> out;
  std::set<std::string> included;
  auto tracker = co_await stalls::lock_tracker();
  co_await stalls::load_stall_remote(*tracker);
  for (const auto& task : tasks) {
    // The first mention wins: a named child that is also below another child is reported once.
    if (!included.insert(task.session_id).second) continue;
    out.push_back(nolm::json::to_json(facts_here(task, sets, *tracker)));
  }
  // A remote task may have a parent that only a later machine's facts bring in, so the passes
  // repeat until one adds nothing. It ends because each further pass needs at least one new id in
  // `included`.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [id, reported] : tracker->remote) {
      for (git::TaskFacts f : reported.facts) {
        if (!f.item.parent_session_id || !included.contains(*f.item.parent_session_id)) continue;
        if (!included.insert(f.item.session_id).second) continue;
        const bool machine_offline = reported.machine && reported.machine->offline;
        // A machine name the fact already carries is kept, as the task may live on a machine other
        // than the one that reported it.
        if (!f.machine && reported.machine) f.machine = reported.machine->name;
        f.offline = machine_offline || f.offline;
        out.push_back(nolm::json::to_json(f));
        added = true;
      }
    }
  }
  co_return out;
}

asio::awaitable<void> scan_stalls(events::EventSink& sink, runtime::Clock& clock) {
  // Phase A: which lists are due.
  std::vector<std::string> due;
  {
    StallInputs inputs = co_await gather_stall_inputs();
    const git::TaskSets sets = task_sets(stalls::snapshot_shared_map());
    const int64_t now = ms_of(clock.now());
    auto tracker = co_await stalls::lock_tracker();
    co_await stalls::load_stall_remote(*tracker);
    const std::set<std::string> wanted_machines = co_await machines::remote_fact_machines();
    const size_t before = tracker->remote.size();
    std::erase_if(tracker->remote,
                  [&](const auto& entry) { return !wanted_machines.contains(entry.first); });
    // Written back only when a machine was really dropped, so a usual scan does not save.
    if (tracker->remote.size() != before) co_await stalls::save_stall_remote(*tracker);

    std::set<std::string> wanted;
    for (const auto& task : all_bot_tasks(inputs)) {
      if (wants_list(facts_here(task, sets, *tracker))) wanted.insert(task.project_path);
    }
    std::set<std::string> remote_keys;
    // A remote task's list is fetched from here only when the task or its reporting machine is
    // offline; Phase B then uses it in place of the reported pull request.
    for (const auto& [id, reported] : tracker->remote) {
      const bool machine_offline = reported.machine && reported.machine->offline;
      for (const auto& f : reported.facts) {
        auto key = remote_list_key(f);
        if (!key) continue;
        remote_keys.insert(*key);
        if (machine_offline || (!machine_offline && f.offline)) wanted.insert(*key);
      }
    }
    std::erase_if(tracker->pr_lists,
                  [&](const auto& entry) { return !remote_keys.contains(entry.first); });
    for (const auto& key : wanted) {
      auto it = tracker->pr_lists.find(key);
      if (it == tracker->pr_lists.end() || now >= it->second.due_at) due.push_back(key);
    }
  }

  // No tracker lock is held while the lists are fetched, so other users of the tracker do not wait
  // for the network.
  std::vector<asio::awaitable<Fetched>> fetches;
  for (const auto& key : due) fetches.push_back(fetch_list(key, &clock));
  std::vector<Fetched> fetched = co_await all_of(std::move(fetches));

  // Phase B.
  StallInputs inputs = co_await gather_stall_inputs();
  // Sessions, live sets and the clock are read anew, since they may have changed during the
  // fetches.
  const git::TaskSets sets = task_sets(stalls::snapshot_shared_map());
  const int64_t now = ms_of(clock.now());
  std::vector<nlohmann::json> queued;
  std::vector<MergeReport> merges;
  std::vector<StallCandidate> candidates;
  std::map<std::string, int64_t> attempts;
  {
    auto tasks = all_bot_tasks(inputs);
    auto tracker = co_await stalls::lock_tracker();
    co_await stalls::load_stall_remote(*tracker);
    std::set<std::string> task_ids;
    for (const auto& t : tasks) {
      task_ids.insert(t.session_id);
      auto& seen = tracker->change_seen[t.session_id];
      // seen_at moves only when the modified stamp does, so it tells when a scan first saw this
      // state of the task. It must be set before facts_here reads it below.
      if (seen.modified != t.modified || seen.seen_at == 0) seen = {t.modified, now};
    }
    std::erase_if(tracker->change_seen,
                  [&](const auto& entry) { return !task_ids.contains(entry.first); });
    // The new lists have to be in the tracker before the facts are built, or this scan would judge
    // by the old ones.
    for (const auto& f : fetched) store_fetched(*tracker, f);

    std::map<std::string, ScanTask> by_id;
    for (const auto& t : tasks) by_id[t.session_id] = ScanTask{facts_here(t, sets, *tracker), {}};
    std::vector<SessionIndexItem> sessions = inputs.sessions;
    std::set<std::string> here;
    for (const auto& s : sessions) here.insert(s.session_id);
    for (const auto& [id, reported] : tracker->remote) {
      if (!reported.machine) continue;
      for (git::TaskFacts f : reported.facts) {
        const bool offline = f.offline || reported.machine->offline;
        if (offline) {
          // Facts from an offline machine are not fresh, so a fixable problem in them shows only
          // after the threshold.
          f.pr_fresh = false;
          if (auto key = remote_list_key(f)) {
            auto list = tracker->pr_lists.find(*key);
            // fetched_at above 0 means a fetch has succeeded at least once. When no pull request
            // matches the branch, the reported one stays.
            if (list != tracker->pr_lists.end() && list->second.fetched_at > 0) {
              if (auto pick = git::pick_branch_pr(list->second.prs, f.pr->head_ref_name))
                f.pr = std::move(pick);
            }
          }
        }
        stalls::RemoteMachine machine{reported.machine->id,
                                      f.machine.value_or(reported.machine->name), offline};
        // Remote tasks join the session list so that the tree can place them below local parents.
        // An id already known here is not added twice, though its facts are replaced by the remote
        // ones below.
        if (!here.contains(f.item.session_id)) {
          sessions.push_back(f.item);
          here.insert(f.item.session_id);
        }
        // The id is copied first: the right side of an assignment runs
        // before the left, and it moves the facts away.
        const std::string task_id = f.item.session_id;
        by_id[task_id] = ScanTask{std::move(f), std::move(machine)};
      }
    }

    std::map<std::string, github::PrMark> pr_index;
    std::vector<BotStalls> payloads;
    // Whatever has facts this scan keeps its bookkeeping, judged by a bot or not.
    std::set<std::string> with_facts;
    for (const auto& [id, task] : by_id) with_facts.insert(id);
    // Built only after the last addition to `sessions`, because growing the vector would leave the
    // tree's pointers dangling.
    const TaskTree tree(sessions);
    for (const auto& bot : inputs.bots) {
      if (bot.chats.empty()) continue;
      BotStalls stalls_of;
      stalls_of.bot_id = bot.bot.id;
      stalls_of.chat_id = bot.chats.back();
      std::vector<ScanTask> judged;
      for (const auto& task : tree.below(bot.chats)) {
        // Counts tasks without facts as well; those are in the total but not in the judged list.
        if (!task.aside) ++stalls_of.tasks;
        auto it = by_id.find(task.session_id);
        if (it == by_id.end()) continue;
        judged.push_back(it->second);
        stalls_of.judged.push_back(task.session_id);
        if (it->second.facts.pr) pr_index[task.session_id] = *it->second.facts.pr;
      }
      for (auto& built : build_stall_rows(judged, tracker->ready_since, now)) {
        const StallRow& row = built.row;
        // A waiting row with a current need is already waiting on a stated question and is not
        // handed on for a nudge; a ready row is handed on either way.
        const bool handed = row.kind == StallKind::Ready || !row.need;
        if (handed && !row.checking && !row.offline) {
          StallCandidate c;
          c.item = row.item;
          c.pr = row.pr.has_value();
          c.pr_number = row.pr ? row.pr->number : 0;
          c.ready = row.kind == StallKind::Ready;
          if (built.fix) {
            c.status = built.fix->status;
            c.problem = built.fix->problem;
          }
          if (row.machine) c.machine = by_id[row.item.session_id].machine;
          candidates.push_back(std::move(c));
        }
        // The row is moved last, because `row` refers to it and the candidate above copies from
        // it.
        stalls_of.rows.push_back(std::move(built.row));
      }
      payloads.push_back(std::move(stalls_of));
    }
    std::erase_if(tracker->ready_since, [&](const auto& entry) {
      // The session id is the part before the first colon: "s1:12" belongs to s1 and goes when s1
      // has no facts this scan.
      return !with_facts.contains(entry.first.substr(0, entry.first.find(':')));
    });
    for (const auto& [id, pr] : pr_index) {
      std::optional<stalls::MergeWatch> before;
      if (auto it = tracker->merge_watch.find(id); it != tracker->merge_watch.end())
        before = it->second;
      tracker->merge_watch[id] = {pr.number, pr.state};
      // A merge counts only when an earlier scan saw the same number open: 12 open and then 12
      // merged is reported, while a pull request first seen merged is not. The old entry is copied
      // above because the line before overwrites it.
      if (pr.state == github::PrMarkState::Merged && before &&
          before->state == github::PrMarkState::Open && before->number == pr.number) {
        auto item = std::ranges::find(sessions, id, &SessionIndexItem::session_id);
        if (item != sessions.end()) merges.push_back({*item, pr.number, pr.url});
      }
    }
    std::erase_if(tracker->merge_watch,
                  [&](const auto& entry) { return !with_facts.contains(entry.first); });

    std::function<bool(const stalls::FixAsk&)> stale = [&pr_index](const stalls::FixAsk& fix) {
      auto pr = pr_index.find(fix.session_id);
      // A fix whose task has no pull request in this scan is not called stale, as there is nothing
      // to compare it with.
      return pr != pr_index.end() && fix_is_stale(fix, pr->second);
    };
    auto fixes = co_await stalls::prune_fix_asks(std::move(stale));
    std::erase_if(fixes,
                  [&](const stalls::FixAsk& f) { return !with_facts.contains(f.session_id); });

    std::set<std::string> pushed_bots;
    for (auto& p : payloads) {
      p.fixes = fixes;
      pushed_bots.insert(p.bot_id);
    }
    for (auto it = tracker->last_payloads.begin(); it != tracker->last_payloads.end();) {
      if (pushed_bots.contains(it->first)) {
        ++it;
        continue;
      }
      // A bot that had a payload before but has none now gets one last empty one, so listeners
      // clear its rows; after that it is forgotten.
      nlohmann::json gone = it->second;
      gone["rows"] = nlohmann::json::array();
      gone["fixes"] = nlohmann::json::array();
      gone["tasks"] = 0;
      queued.push_back(std::move(gone));
      it = tracker->last_payloads.erase(it);
    }
    for (const auto& p : payloads) {
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(json::to_string(p));
      } catch (const std::exception& e) {
        // One bot's payload must not hold back the others'.
        log_line(std::string("[stalls emit err] ") + log_safe(e.what()));
        continue;
      }
      auto& last = tracker->last_payloads[p.bot_id];
      // Only a payload that differs from the last one is sent, so a scan without news stays
      // silent.
      if (last == value) continue;
      last = value;
      queued.push_back(std::move(value));
    }
    attempts = tracker->nudge_attempts;
  }

  // Events and merge notes go out after the block above has released the tracker.
  for (const auto& payload : queued) sink.emit("bot_stalls_changed", payload);
  for (auto& merge : merges) {
    const bool told = co_await note_merged_pr(merge.item, merge.url, merge.number);
    if (told) continue;
    auto tracker = co_await stalls::lock_tracker();
    // Set back to open, so that the next scan sees the change to merged again and retries the
    // note.
    tracker->merge_watch[merge.item.session_id] = {merge.number, github::PrMarkState::Open};
  }
  // The order matters: with no candidates the flag is not touched. Otherwise exchange claims it,
  // and a watch already running makes this scan drop its candidates.
  if (candidates.empty() || watch_running().exchange(true)) co_return;
  // The data goes in as parameters, which the coroutine keeps for itself, while captures would
  // live only as long as the lambda object. The sink is passed as a pointer and must outlive the
  // watch.
  runtime::Runtime::global().spawn([](std::vector<StallCandidate> list,
                                      std::map<std::string, int64_t> tried, int64_t at,
                                      events::EventSink* events) -> asio::awaitable<void> {
    co_await watch_stalls(std::move(list), std::move(tried), at, *events);
    watch_running().store(false);
  }(std::move(candidates), std::move(attempts), now, &sink));  // trivial-capture
}

asio::awaitable<void> run_stall_scanner(events::EventSink& sink, std::chrono::milliseconds period,
                                        std::chrono::milliseconds settle, runtime::Clock& clock) {
  for (;;) {
    const bool woken = co_await stalls::wait_stall_wake(period);
    // After a wake it waits `settle` first, so changes that follow closely fall into the same
    // scan; after a plain timeout it scans at once. Scans from this loop do not overlap, as each
    // is awaited.
    if (woken) co_await clock.sleep_for(settle);
    co_await scan_stalls(sink, clock);
  }
}

// Gives the payloads last queued for each bot, for a caller that needs the present state without
// waiting for the next change.
asio::awaitable<std::vector<nlohmann::json>> last_bot_stalls() {
  auto tracker = co_await stalls::lock_tracker();
  std::vector<nlohmann::json> out;
  for (const auto& [bot, payload] : tracker->last_payloads) out.push_back(payload);
  co_return out;
}

}  // namespace nolm::orchestration
