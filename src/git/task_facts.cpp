/*
 * Merges a session's index entry with the watcher's id sets, the project's pull request listing
 * and the session's time into one TaskFacts. local_task_facts settles the activity flags first,
 * then finds the listing by project path and hands its pull requests to pick_branch_pr. Without a
 * listing the pull request fields keep their defaults.
 */
#include "git/task_facts.h"

#include "git/session_items.h"

namespace nolm::git {
namespace {

// Lower ranks first: open and ready, open draft, merged.
int pr_rank(const github::PrMark& pr) {
  if (pr.state == github::PrMarkState::Merged) return 2;
  return pr.is_draft ? 1 : 0;
}

}  // namespace

std::optional<github::PrMark> pick_branch_pr(const std::vector<github::PrMark>& prs,
                                             const std::string& branch) {
  const github::PrMark* chosen = nullptr;
  for (const auto& pr : prs) {
    if (pr.head_ref_name != branch) continue;
    // The rank must be strictly lower, so a tie keeps the earlier entry. Merged, open draft, open
    // ready (2, 1, 0) ends on the ready one.
    if (!chosen || (pr.state == github::PrMarkState::Open && pr_rank(pr) < pr_rank(*chosen))) {
      chosen = &pr;
    }
  }
  if (!chosen) return std::nullopt;
  return *chosen;
}

TaskFacts local_task_facts(const records::SessionIndexItem& item, const TaskSets& sets,
                           const std::map<std::string, PrListingSnapshot>& listings,
                           const TaskTimes& times) {
  TaskFacts facts;
  facts.item = item;
  const std::string& id = item.session_id;
  // At most one flag is set: asking hides busy, and busy hides background.
  if (sets.asking.contains(id)) {
    facts.asking = true;
  } else if (item.status == records::SessionStatus::InProgress) {
    facts.busy = true;
  } else if (sets.background.contains(id) && !sets.background_ignored.contains(id)) {
    facts.background = true;
  }
  auto listing = listings.find(item.project_path);
  if (listing == listings.end()) return facts;
  if (auto branch = session_git_branch(item); branch && !listing->second.prs.empty()) {
    facts.pr = pick_branch_pr(listing->second.prs, *branch);
  }
  facts.pr_known = listing->second.known;
  if (facts.pr_known) {
    auto time = times.find(id);
    // A listing taken at exactly the session's time is not fresh.
    facts.pr_fresh = time != times.end() && listing->second.taken > time->second;
  }
  return facts;
}

}  // namespace nolm::git
