#pragma once
// The TCP ports that a process tree listens on, from /proc: the listener
// tables of /proc/net/tcp and tcp6 matched against the socket inodes in
// each process's /proc/<pid>/fd.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nolm::platform {

// One port list per (process id, least number of serving processes) pair,
// in the same order: the ports the process and its descendants listen on,
// ascending and without repeats; empty when fewer processes of the tree
// serve than the number given. One snapshot of the process table and one
// of the listener tables serve every pair. Blocking; it never fails.
std::vector<std::vector<std::uint16_t>> process_tree_ports(
    const std::vector<std::pair<std::uint32_t, std::size_t>>& trees);

}  // namespace nolm::platform
