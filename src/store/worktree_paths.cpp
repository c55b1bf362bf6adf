/*
 * Recognises a worktree folder by the text of its path alone, and uses that to point session
 * entries whose working directory is gone at a folder that exists. Entries are changed in place,
 * and the result tells whether any was.
 */
#include "store/worktree_paths.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace nolm::store {

std::optional<std::string_view> claude_worktree_root(std::string_view path) {
  constexpr std::string_view kSlashMarker = "/.claude/worktrees/";
  constexpr std::string_view kBackslashMarker = "\\.claude\\worktrees\\";
  // npos is the largest value, so min picks the earlier marker and yields npos only when neither
  // occurs. Both markers have the same length, so one size serves for both.
  std::size_t at = std::min(path.find(kSlashMarker), path.find(kBackslashMarker));
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kSlashMarker.size());
  // "/p/.claude/worktrees/a/" gives "/p"; with "a/src" a separator remains inside the name and the
  // answer is none.
  auto last = name.find_last_not_of("/\\");
  if (last == std::string_view::npos) return std::nullopt;
  name = name.substr(0, last + 1);
  if (name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return path.substr(0, at);
}

namespace {

bool is_folder(std::string_view path) {
  if (path.empty()) return false;
  // With the error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

std::optional<std::string> first_folder(
    std::initializer_list<std::optional<std::string_view>> all) {
  for (const auto& candidate : all) {
    // Copied, because the caller then overwrites the strings these views point into.
    if (candidate && is_folder(*candidate)) return std::string(*candidate);
  }
  return std::nullopt;
}

}  // namespace

bool repair_worktree_sessions(std::vector<records::SessionIndexItem>& sessions) {
  constexpr std::string_view kWorktreeBranch = "worktree-";
  bool changed = false;
  for (auto& item : sessions) {
    // An entry with both a fork origin and a worktree name keeps its paths even when its directory
    // is missing.
    bool own_fork = item.fork_from && item.worktree_name;
    if (!own_fork && !is_folder(item.cwd)) {
      // The worktree's root comes before project_path itself, so a project path that is a worktree
      // gives way to the project above it.
      auto chosen =
          first_folder({claude_worktree_root(item.project_path),
                        std::string_view(item.project_path), claude_worktree_root(item.cwd)});
      if (chosen) {
        item.cwd = *chosen;
        item.project_path = *chosen;
        item.worktree_name.reset();
        item.worktree_removed = true;
        changed = true;
        continue;
      }
    }
    // Here only the mark is set and the paths stay. Testing the mark first keeps a second pass
    // from reporting a change again.
    if (!item.worktree_name && item.cwd == item.project_path && item.branch &&
        item.branch->starts_with(kWorktreeBranch) && !item.worktree_removed) {
      item.worktree_removed = true;
      changed = true;
    }
  }
  return changed;
}

}  // namespace nolm::store
