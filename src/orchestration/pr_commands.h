#pragma once
// The interface commands on one pull request and on gh itself: "merge_pr",
// "pr_detail", "delete_branch", "mark_pr_ready", "reopen_pr",
// "merge_access", "recheck_gh" and "install_gh".

namespace nolm::orchestration {

void bind_pr_commands();

}  // namespace nolm::orchestration
