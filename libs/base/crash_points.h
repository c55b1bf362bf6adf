#pragma once
// Named moments between two steps of a change that a crash must not leave
// half made (a worktree made before its session is recorded, a bot's folder
// before its list entry). Nothing happens at them unless a test installs a
// hook: its crash server ends the process there, to prove that the next
// start finishes or undoes what was cut.

#include <functional>
#include <string_view>

namespace nolm {

void crash_point(std::string_view name);

// Tests only: `hook` is called with each point's name as it is reached; an
// empty one ends it. Installed before the program's threads start.
void on_crash_point_for_tests(std::function<void(std::string_view)> hook);

}  // namespace nolm
