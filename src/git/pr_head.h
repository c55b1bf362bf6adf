#pragma once
// A pull request's head as commands and the engine pass it: its branch and
// the repository it lives in (host/owner/name, as repo_slug_from_remote
// gives it). Kept apart so that the json headers stay out of the git headers.

#include <string>

#include "git/branch_worktrees.h"
#include "json/codec.h"

namespace nolm::git {

struct PrHead {
  std::string branch;
  std::string repo;

  friend bool operator==(const PrHead&, const PrHead&) = default;
};
NOLM_JSON_RECORD(PrHead, "PrHead", field("branch", &PrHead::branch), field("repo", &PrHead::repo))

// A pull request's branch is never taken with extra local commits.
inline BranchSource pr_branch_source(const PrHead& head) {
  return BranchSource{.branch = head.branch, .repo = head.repo, .allow_ahead = false};
}

}  // namespace nolm::git
