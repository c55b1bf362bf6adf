#pragma once
// A snapshot of the machine's processes, read from /proc, and the parent
// links between them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nolm::shared {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // The executable's file name: the base name of /proc/<pid>/exe, or the
  // kernel's short command name where that link cannot be read.
  std::string exe_name;
  // Clock ticks since boot (field 22 of /proc/<pid>/stat).
  std::optional<std::uint64_t> start_time;
  // The command line, its arguments joined by spaces; the short command name
  // when the line is empty (kernel threads, zombies).
  std::string command;
  // The process group (field 5 of the stat row); 0 when the row is cut short.
  std::uint32_t process_group = 0;
  // Ended, its status not yet collected by its parent (state Z or X).
  bool zombie = false;
};

// Every process that could be read under `proc_root` (the machine's /proc by
// default), in directory order; empty when it cannot be listed. A process
// whose stat row cannot be read or parsed is left out: without it there is
// no parent to link it to.
std::vector<ProcessEntry> process_snapshot(const std::filesystem::path& proc_root = "/proc");

struct ProcessTable {
  // Child ids by parent id, in snapshot order; an id is a key only when it
  // has a linked child.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::unordered_map<std::uint32_t, std::string> commands;
};

// The links of a snapshot: a process is linked to its parent only when both
// have start times, they differ, and the parent is not newer (so a process
// is never hung under an unrelated newer one that reused its parent's id).
ProcessTable link_processes(const std::vector<ProcessEntry>& entries);

// link_processes of a fresh snapshot. Never fails; empty without /proc.
ProcessTable process_table();

// The root and everything reachable from it through `children`; the root is
// a member also when the table does not know it.
std::unordered_set<std::uint32_t> descendants(const ProcessTable& table, std::uint32_t root);

// descendants of the root in a fresh table.
std::unordered_set<std::uint32_t> process_tree(std::uint32_t root);

// The whole of a small /proc file; empty when it cannot be read. Read with
// read(2): a file of a process that ends mid-read fails with ESRCH, which a
// stream would throw.
std::string read_proc_file(const std::filesystem::path& path);

struct AncestorLine {
  // Nearest first.
  std::vector<std::uint32_t> parents;
  // The line reached its top: pid 1, or a process whose parent lies outside
  // this pid namespace. Otherwise it broke off where a row could not be read
  // or linked (a process that ended meanwhile, or a reused id).
  bool whole = false;
};

// The parent links above `pid`, read now from the stat rows alone (cheaper
// than a whole table) with the linking rule of link_processes.
AncestorLine process_ancestors(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

// The start time of a running process, read now; none when it has ended or
// cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid,
                                                const std::filesystem::path& proc_root = "/proc");

}  // namespace nolm::shared
