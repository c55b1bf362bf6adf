#include "store/worktree_paths.h"

#include <algorithm>

namespace nolm::store {

std::optional<std::string_view> claude_worktree_root(std::string_view path) {
  constexpr std::string_view kSlashMarker = "/.claude/worktrees/";
  constexpr std::string_view kBackslashMarker = "\\.claude\\worktrees\\";
  std::size_t at = std::min(path.find(kSlashMarker), path.find(kBackslashMarker));
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kSlashMarker.size());
  auto last = name.find_last_not_of("/\\");
  if (last == std::string_view::npos) return std::nullopt;
  name = name.substr(0, last + 1);
  if (name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return path.substr(0, at);
}

}  // namespace nolm::store
