#pragma once
// Ending processes and finding their executables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolm::shared {

// Ends the process with SIGKILL. An id that does not exist, cannot be
// signalled, or is 0 (which kill(2) would take as our own process group) is
// passed over; nothing is reported.
void kill_process(std::uint32_t pid);

// Asks the process to end, as Ctrl+C does (SIGINT); the same ids are passed
// over as by kill_process.
void interrupt_process(std::uint32_t pid);

// Ends the process and all its descendants, each id once. The tree is
// stopped before it is killed, and an id is signalled only while it still
// names the process the walk found (its start time unchanged).
void kill_process_tree(std::uint32_t pid);

// The same for every process below `pid`; `pid` itself is spared.
void kill_descendants(std::uint32_t pid);

// A process as one walk found it: a later signal reaches it only while its
// id still names that process (the same start time).
struct MarkedProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};

// The processes below `pid` in one snapshot of the process table (never
// `pid` itself nor this process); empty when the table cannot be read.
std::vector<MarkedProcess> mark_descendants(std::uint32_t pid);

// Kills every marked process that still runs as the one marked, wherever
// it now hangs in the tree; this process never.
void kill_marked(const std::vector<MarkedProcess>& processes);
// The same with SIGSTOP: a stopped process cannot fork while its fellows
// are looked for.
void stop_marked(const std::vector<MarkedProcess>& processes);

// The full path of the process's executable; none when it cannot be read.
std::optional<std::string> process_exe_path(std::uint32_t pid);

}  // namespace nolm::shared
