#pragma once
// The project a request names: the main checkout of a git repository.

#include <filesystem>
#include <optional>
#include <string>

namespace nolm::cli {

// Without a path: the main checkout of the current folder's repository (from
// a linked worktree too), none outside a repository, in a bare one or
// without git. With a path: "~" expanded, made absolute and canonical; sent
// as typed when --machine names another machine, where it is resolved.
std::optional<std::string> resolve_project_path(const std::optional<std::filesystem::path>& path);

}  // namespace nolm::cli
