#pragma once
// Who holds a whole-file lock (flock), read from /proc/locks: a server is
// the process that holds its data directory's "serve.lock", whatever its
// program is called.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace nolm::shared {

// The pids that hold the flock of the file with that device and inode, in a
// /proc/locks text; waiters and POSIX or OFD locks are not holders.
std::vector<std::uint32_t> flock_holders(std::string_view proc_locks, std::uint64_t device,
                                         std::uint64_t inode);

// The holders of the flock of the file at `path` now; none when the file is
// missing.
std::vector<std::uint32_t> flock_holders(const std::filesystem::path& path);

// Whether `pid` holds the flock of the file at `path` now; false when the
// file is missing.
bool holds_flock(std::uint32_t pid, const std::filesystem::path& path);

}  // namespace nolm::shared
