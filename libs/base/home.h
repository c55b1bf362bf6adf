#pragma once
// The current user's home folder.

#include <filesystem>
#include <optional>

namespace nolm {

// HOME when it is set and not empty, else the password-database entry of the
// real user; none when neither gives a folder. Read afresh on every call.
std::optional<std::filesystem::path> home_dir();

}  // namespace nolm
