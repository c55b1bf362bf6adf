#pragma once
// The project a request names: the main checkout of a git repository.

#include <filesystem>
#include <optional>
#include <string>

namespace nolm::cli {

// Without a path: the main checkout of the current folder's repository (from
// a linked worktree too) as `git worktree list --porcelain` names it first,
// none outside a repository, in a bare one or without git. With a path: "~"
// expanded, made absolute and normalised (links are not followed); sent as
// typed when --machine names another machine, where it is resolved.
std::optional<std::string> resolve_project_path(const std::optional<std::filesystem::path>& path);

// The main checkout as `git worktree list --porcelain` names it, run in the
// current folder.
std::optional<std::string> main_checkout_by_git();

}  // namespace nolm::cli
