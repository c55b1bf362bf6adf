#pragma once
// The interface commands of the stall nudges and merge cards: "nudge_bot",
// "auto_merge_card", and "prs_for_branch", which other machines ask of
// this one for a task's merge card; the pull-request reads "pr_marks" and
// "pr_search"; and the held session flags.

namespace nolm::orchestration {

void bind_stall_and_card_commands();

}  // namespace nolm::orchestration
