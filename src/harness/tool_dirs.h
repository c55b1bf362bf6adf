#pragma once
// PATH values and the folders into which developer tools install themselves.
// Linux forms: entries split and joined with ":", no quoting; a program file
// is the bare name when it is an executable regular file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::harness {

namespace fs = std::filesystem;

// Entries split at ":"; empty ones kept ("" is one empty entry).
std::vector<std::string> split_path_list(std::string_view text);
// Entries joined with ":"; none when an entry itself holds a ":".
std::optional<std::string> join_path_list(const std::vector<std::string>& entries);

// Equal component by component: repeated "/" and "." components make no
// difference, case does.
bool same_path(std::string_view a, std::string_view b);

// An existing regular file (links followed) that we may execute.
bool is_program_file(const fs::path& path);

// The environment variable, none when unset.
std::optional<std::string> env_var(const char* name);

// In order, each only when what it is built on is known: ~/.local/bin,
// $APPDATA/npm, $LOCALAPPDATA/pnpm, ~/.bun/bin,
// $LOCALAPPDATA/Microsoft/WinGet/Links, $LOCALAPPDATA/Programs/Git/bin,
// $ProgramFiles/nodejs, $ProgramFiles/Git/cmd, git's own tool folder (the
// "bin" beside the git on PATH when it holds "sh", else
// $ProgramFiles/Git/bin), $ProgramFiles/GitHub CLI. Empty without a home
// folder; none is tested for existence.
std::vector<fs::path> known_tool_dirs();

// The process PATH's entries in their order (duplicates kept), then each of
// `folders` and of known_tool_dirs() that no entry already equals, joined
// with ":"; the process PATH unchanged when the result cannot be joined.
std::string augmented_path(const std::vector<fs::path>& folders);

}  // namespace nolm::harness
