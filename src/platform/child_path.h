#pragma once
// The PATH that every child process gets: the inherited PATH first, then the
// folders into which developer tools install themselves, each once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolm::platform {

namespace fs = std::filesystem;

// What the lookups read, so tests can give their own.
struct ToolEnvironment {
  std::optional<fs::path> home;
  std::function<std::optional<std::string>(std::string_view)> variable;
  // Where a system-wide node install puts its global programs.
  fs::path system_programs = "/usr/local/bin";

  // This process: home_dir() and its environment, read at each call.
  static ToolEnvironment current();
};

// A folder in place of /usr/local/bin in current() (none: that one again),
// so lookups under test find only what the test put there.
void set_system_programs_for_tests(std::optional<fs::path> folder);

// The environment variable; none when unset.
std::optional<std::string> env_var(std::string_view name);

// An existing regular file (links followed) that this process may execute:
// what a program file is here, with no extension added.
bool is_executable_file(const fs::path& path);

// PATH entries split at ":" (no quoting), empty ones kept; "" is one empty entry.
std::vector<std::string> split_path_list(std::string_view text);
// The entries joined with ":"; none when an entry holds a ":".
std::optional<std::string> join_path_list(const std::vector<std::string>& entries);

// Equal component by component: repeated or trailing "/" and "." components
// make no difference; case does.
bool same_path(std::string_view a, std::string_view b);

// The first executable regular file called `program` in the folders of `path_list`.
std::optional<fs::path> find_on_path(std::string_view program, std::string_view path_list);

// ~/.local/bin, DATA/npm/bin, DATA/pnpm (DATA: XDG_DATA_HOME when absolute,
// else ~/.local/share), ~/.bun/bin, the system programs folder, and the bin folder of
// the git on PATH when a shell stands beside it; nothing without a home folder.
std::vector<fs::path> extra_tool_folders(const ToolEnvironment& env);
std::vector<fs::path> extra_tool_folders();

// The inherited PATH with `extra` and then the tool folders appended where
// they are not already there; the inherited PATH unchanged when the result
// cannot be joined. An unset or empty PATH has no entries: an empty entry
// would make the child search its current folder.
std::string augmented_path(const std::vector<fs::path>& extra, const ToolEnvironment& env);
std::string augmented_path(const std::vector<fs::path>& extra);

}  // namespace nolm::platform
