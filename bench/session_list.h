#pragma once
// A session index of `count` sessions shaped like a busy user's: twenty
// projects, a worktree and branch each, every seventh a child.

#include <string>
#include <utility>

#include "records/session_index_item.h"
#include "store/session_index.h"

namespace nolm::bench {

inline store::SessionList listed_sessions(int count) {
  store::SessionList list;
  for (int i = 0; i < count; ++i) {
    records::SessionIndexItem e;
    e.session_id = "0193f1c2-7a10-7cc4-8a2b-" + std::to_string(100000000000 + i);
    e.project_path = "/home/user/code/project-" + std::to_string(i % 20);
    e.cwd = e.project_path + "/.claude/worktrees/amber-teal-" + std::to_string(i);
    e.branch = "nolm/amber-teal-harbor-" + std::to_string(i);
    e.worktree_name = "amber-teal-" + std::to_string(i);
    e.title = "Fix the flaky upload test and tidy the retry logic " + std::to_string(i);
    e.model = "claude-opus-4";
    e.created = "2026-12-19T06:30:12.345Z";
    e.modified = "2026-12-19T07:30:12.345Z";
    if (i % 7 == 0) e.parent_session_id = "0193f1c2-7a10-7cc4-8a2b-100000000000";
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace nolm::bench
