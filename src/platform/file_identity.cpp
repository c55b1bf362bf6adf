/*
 * Reads the pair with stat; the device is part of it because inode numbers are unique only within
 * one filesystem.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace nolm::platform {

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(
    const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace nolm::platform
