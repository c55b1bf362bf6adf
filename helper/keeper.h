#pragma once
// The keeper the server starts each agent through: a child subreaper that
// stays the agent's parent, so whatever the agent's commands detach (a new
// session, a double fork) is handed to it rather than to init. When the
// server ends, however it ends, the keeper ends the agent and every process
// below it that has lost the server's mark (an emptied environment): the
// server's next start finds the marked ones itself, and tells what it
// ended of them. While the server lives the keeper only relays: the agent
// has the keeper's standard streams, and the keeper ends as the agent ends
// (its exit code, or the signal that ended it).
//
//   nolm-helper --keep SERVER_PID REPORT_FD MARK -- PATH ARGV0 ARGS...
//
// MARK names the environment variable of the mark (empty: no process is
// left); a process is left when its environment holds the keeper's own
// entry of it. REPORT_FD gets eight bytes once the agent runs or could not
// be started: an errno (0 once PATH is running) and the agent's pid, both
// int32.

namespace nolm::helper {

inline constexpr const char* kKeepFlag = "--keep";

int run_keeper(int argc, char** argv);

}  // namespace nolm::helper
