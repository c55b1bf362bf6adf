#pragma once
// The main checkout read from the repository's own files, beside running
// `git worktree list`: starting git costs more than the rest of a short
// command, and most commands run in a plain checkout or linked worktree.

#include <optional>
#include <string>

namespace nolm::cli {

struct KnownCheckout {
  std::optional<std::string> path;  // none: the current folder is in no repository
};

// What `git worktree list --porcelain` would name as the main checkout of
// the current folder's repository, when the files make it certain: a
// ".git" folder, or a "gitdir:" file whose folder has a "commondir", owned
// by this account, with plain configuration, git on PATH and no git
// variable that changes where git looks. Nothing for anything else (a bare
// repository, a submodule, core.worktree, includes, another owner, a
// filesystem boundary, unreadable files...), which is git's to answer.
std::optional<KnownCheckout> main_checkout_from_files();

}  // namespace nolm::cli
