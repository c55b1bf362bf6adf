#pragma once
// A file's modification stamp, by which a program sees that another one was
// replaced on disk.

#include <filesystem>
#include <optional>
#include <string>

namespace nolm::platform {

// "seconds.nanoseconds" (nine digits) since 1970 of the running program's file
// modification time; none when it cannot be read or lies before 1970.
std::optional<std::string> executable_stamp();
// The same of the file at `path`.
std::optional<std::string> file_stamp(const std::filesystem::path& path);

}  // namespace nolm::platform
