#pragma once
// The agent programs' own files: which folder they sit in, and their text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nolm::harness {

namespace fs = std::filesystem;

// The whole file as UTF-8 text; none when it does not exist; the system's
// message when it cannot be read or is not UTF-8.
Result<std::optional<std::string>> read_file_text(const fs::path& path);

// The string at `key` of the JSON object in `text`; none when the text is no
// object or the value no string.
std::optional<std::string> json_string_field(std::string_view text, const char* key);

// The folder that `variable` names when it is set and not empty, else
// `under_home` inside the home folder; `no_home` without a home folder.
Result<fs::path> agent_folder(const char* variable, const fs::path& under_home,
                              std::string_view no_home);

}  // namespace nolm::harness
