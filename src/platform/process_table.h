#pragma once
// A snapshot of the machine's processes, read from /proc.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace nolm::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // The executable's file name: the base name of /proc/<pid>/exe, or the
  // kernel's short command name where that link cannot be read.
  std::string exe_name;
};

// Every process that could be read; empty when /proc cannot be listed.
std::vector<ProcessEntry> process_table();

struct ProcessChildren {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::unordered_map<std::uint32_t, std::string> exe_names;
};

// The snapshot as two maps: children by parent id, file name by id. Both are
// empty when the snapshot cannot be taken; it never fails.
ProcessChildren process_children();

}  // namespace nolm::platform
