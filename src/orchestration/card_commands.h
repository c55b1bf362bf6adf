#pragma once
// The interface commands of the stall nudges and merge cards: "nudge_bot",
// "auto_merge_card", and "prs_for_branch", which other machines ask of
// this one for a task's merge card; the pull-request reads "pr_marks" and
// "pr_search"; the held session flags; and the hand-overs of issues,
// "approve_issue" and "send_issue_to_bot".

namespace nolm::orchestration {

void bind_stall_and_card_commands();

}  // namespace nolm::orchestration
