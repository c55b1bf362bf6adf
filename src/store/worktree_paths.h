#pragma once
// Recognising a Claude Code worktree from its path text.

#include <optional>
#include <string_view>

namespace nolm::store {

// The project folder of a path ".../<project>/.claude/worktrees/<name>" (one
// trailing run of separators allowed), as a part of `path`; none for any other
// path, including one further inside the worktree. Pure text: either
// separator is recognised, but not the two mixed in one marker.
std::optional<std::string_view> claude_worktree_root(std::string_view path);

}  // namespace nolm::store
