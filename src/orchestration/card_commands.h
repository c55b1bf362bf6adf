#pragma once
// The interface commands of the stall nudges and merge cards: "nudge_bot",
// "auto_merge_card", and "prs_for_branch", which other machines ask of
// this one for a task's merge card; and of the held session flags.

namespace nolm::orchestration {

void bind_stall_and_card_commands();

}  // namespace nolm::orchestration
