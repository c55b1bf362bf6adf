#pragma once
// Recognising a Claude Code worktree from its path text.

#include <optional>
#include <string_view>
#include <vector>

#include "records/session_index_item.h"

namespace nolm::store {

// The project folder of a path ".../<project>/.claude/worktrees/<name>" (one
// trailing run of separators allowed), as a part of `path`; none for any other
// path, including one further inside the worktree. Pure text: either
// separator is recognised, but not the two mixed in one marker.
std::optional<std::string_view> claude_worktree_root(std::string_view path);

// The start-up repair of sessions whose worktree folder is gone: such a
// session is pointed back at its project (the project of its recorded
// project path, else that path, else the project of its folder, whichever
// is a folder first), loses its worktree name and is marked as having lost
// its worktree; a session left on a "worktree-…" branch in its project is
// marked too. A fork kept in its own worktree is never touched. Answers
// whether anything changed; a second run over its result changes nothing.
bool repair_worktree_sessions(std::vector<records::SessionIndexItem>& sessions);

}  // namespace nolm::store
