#pragma once
// The processes a test's server started, found by an entry of their
// environment that the test gave only to that server (everything the server
// starts inherits it): those still running once the server is gone, and
// their end at the test's end, wherever they moved.
#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/process_table.h"
#include "shared/processes.h"

namespace nolm::testing {

struct TaggedProcess {
  pid_t pid = 0;
  std::string command;
};

// The running processes (not ended, not yet collected) whose environment
// holds `entry` ("NAME=VALUE") exactly, but those of the tree of `spared`
// (a server that runs now, with what it started).
inline std::vector<TaggedProcess> processes_tagged(const std::string& entry,
                                                   std::optional<pid_t> spared = std::nullopt) {
  const auto entries = shared::process_snapshot();
  std::unordered_set<std::uint32_t> tree;
  if (spared) tree = shared::descendants(shared::link_processes(entries), *spared);
  std::vector<TaggedProcess> out;
  for (const auto& process : entries) {
    if (process.zombie || tree.contains(process.pid)) continue;
    const std::string environment =
        shared::read_proc_file("/proc/" + std::to_string(process.pid) + "/environ");
    for (std::size_t at = 0; at < environment.size();) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(at, end - at, entry) == 0) {
        out.push_back({static_cast<pid_t>(process.pid), process.command});
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

inline std::string describe(const std::vector<TaggedProcess>& processes) {
  std::string out;
  for (const auto& process : processes)
    out += std::to_string(process.pid) + " " + process.command + "\n";
  return out;
}

// Kills every process tagged so, round after round until none is left (a
// few rounds bound one that keeps forking).
inline void kill_tagged(const std::string& entry) {
  for (int round = 0; round < 8; ++round) {
    auto left = processes_tagged(entry);
    if (left.empty()) return;
    for (const auto& process : left) ::kill(process.pid, SIGKILL);
  }
}

}  // namespace nolm::testing
