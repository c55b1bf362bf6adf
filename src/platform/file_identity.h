#pragma once
// Which file a path names, as the pair (st_dev, st_ino).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace nolm::platform {

// The device and inode numbers of an existing file that is not a directory
// (links followed); none otherwise. Equal pairs name the same file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(
    const std::filesystem::path& path);

}  // namespace nolm::platform
