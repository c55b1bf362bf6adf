#pragma once
// The durable replace that both synced writers share: a new private file,
// flushed to disk, renamed over its target.

#include <expected>
#include <filesystem>
#include <string_view>

namespace nolm::store {

// Writes all of `contents` to fd; false (errno set) on failure.
bool write_all_fd(int fd, std::string_view contents);

struct DurableWriteError {
  bool creating;  // the temporary could not be created
  int error;      // errno
};

// Creates `temp` exclusively (0600), writes `contents`, flushes and closes
// it, renames it over `target` and syncs the folder (best effort). On any
// failure the temporary is removed; the target keeps its old contents.
std::expected<void, DurableWriteError> replace_durably(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target,
                                                       std::string_view contents);

}  // namespace nolm::store
