#pragma once
// The children this process started itself, as against orphans that the
// kernel hands to it once it is a child subreaper. An orphan is reaped here
// when it ends; an own child's status is left to the code that started it.
// Code that starts children holds `hold_spawns()` from the start until the
// pid is noted, so a reaper never takes a child between the two.

#include <shared_mutex>
#include <vector>

namespace nolm::runtime {

std::shared_lock<std::shared_mutex> hold_spawns();
void note_own_child(int pid);
// After the child has been reaped by its owner.
void forget_own_child(int pid);
bool is_own_child(int pid);

// Makes this process the reaper of orphans below it (prctl
// PR_SET_CHILD_SUBREAPER); false when the system refuses.
bool become_child_subreaper();

// Reaps every ended child of this process that it did not start itself;
// answers their pids.
std::vector<int> reap_adopted_children();

}  // namespace nolm::runtime
