/*
 * Puts one file in the place of another by renaming, keeping the old one under a temporary name
 * until the outcome is known.
 */
#include "platform/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace nolm::platform {

Result<void> replace_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  // Process id plus nanoseconds keeps concurrent replacements apart. The count
  // fits 64 bits until 2262.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The backup stays in the destination's folder, so moving it aside and back does not cross file
  // systems.
  std::filesystem::path backup =
      destination.parent_path() /
      (".nolm.old." + std::to_string(::getpid()) + "." + std::to_string(nanos));

  struct stat st;
  // lstat does not follow links, so a symbolic link, even a dangling one, is itself moved aside.
  bool moved_aside =
      ::lstat(destination.c_str(), &st) == 0 && ::rename(destination.c_str(), backup.c_str()) == 0;
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    // Saved first, as the rename that restores the backup may overwrite errno.
    int error = errno;
    if (moved_aside) ::rename(backup.c_str(), destination.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (moved_aside) ::unlink(backup.c_str());
  return {};
}

}  // namespace nolm::platform
