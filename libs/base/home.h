#pragma once
// The current user's home folder.

#include <filesystem>
#include <optional>
#include <string>

namespace nolm {

// HOME when it is set and not empty, else the password-database entry of the
// real user; none when neither gives a folder. Read afresh on every call.
std::optional<std::filesystem::path> home_dir();
// The same as UTF-8 text; none also when the path is not valid UTF-8 (no
// lossy conversion).
std::optional<std::string> home_dir_text();

}  // namespace nolm
