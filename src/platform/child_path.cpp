/*
 * Composes the PATH text for child processes, along with the lookups it is made from.
 * augmented_path splits the inherited list, goes through the caller's folders and then those of
 * extra_tool_folders, drops what same_path finds already there, and joins the rest. Home and
 * variables are read through a ToolEnvironment, while file checks go to the real disk. The one
 * piece of shared state is the override folder, read under its mutex by ToolEnvironment::current.
 */
#include "platform/child_path.h"

#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/home.h"
#include "base/unicode.h"

namespace nolm::platform {
namespace {

// The components that decide equality: the root, then every name other than "".
std::vector<std::string_view> path_components(std::string_view path) {
  // "/usr//bin/./" gives "/", "usr", "bin", while "usr/bin" lacks the root and so differs. ".."
  // stays an ordinary name: "/a/../b" is not equal to "/b". The parts are views into `path` and
  // must not outlive its text.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // The file type is checked too because a folder that may be searched also passes X_OK.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

namespace {
std::mutex system_programs_lock;
std::optional<fs::path> system_programs_override;  // guarded by system_programs_lock
}  // namespace

void set_system_programs_for_tests(std::optional<fs::path> folder) {
  std::lock_guard guard(system_programs_lock);
  system_programs_override = std::move(folder);
}

ToolEnvironment ToolEnvironment::current() {
  ToolEnvironment env{home_dir(), [](std::string_view name) { return env_var(name); }};
  // Tests name a folder of their own, so that the programs they start do not
  // find the agents a developer installed system-wide.
  if (auto folder = env_var("NOLM_SYSTEM_PROGRAMS"); folder && fs::path(*folder).is_absolute())
    env.system_programs = *folder;
  // Applied last, so the override wins over the environment variable.
  std::lock_guard guard(system_programs_lock);
  if (system_programs_override) env.system_programs = *system_programs_override;
  return env;
}

std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> entries;
  for (;;) {
    auto colon = text.find(':');
    // Without a further colon this takes the whole rest, so "a::b" gives "a", "", "b" and "a:"
    // ends in an empty entry.
    entries.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return entries;
}

std::optional<std::string> join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // PATH has no way to escape a colon; such an entry would be read back as two folders.
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

std::optional<fs::path> find_on_path(std::string_view program, std::string_view path_list) {
  for (const auto& folder : split_path_list(path_list)) {
    // An empty PATH entry conventionally means the current folder, which is not searched here.
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / std::string(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Apart from git's bin folder, these are listed whether or not they exist, and may repeat;
// augmented_path removes the repeats.
std::vector<fs::path> extra_tool_folders(const ToolEnvironment& env) {
  std::vector<fs::path> folders;
  if (!env.home) return folders;
  const fs::path& home = *env.home;
  // Where per-user package managers put programs here: the data home of
  // the XDG rules stands where Windows keeps APPDATA and LOCALAPPDATA.
  fs::path data = home / ".local" / "share";
  if (auto xdg = env.variable("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) data = *xdg;

  folders.push_back(home / ".local" / "bin");
  folders.push_back(data / "npm" / "bin");
  folders.push_back(data / "pnpm");
  folders.push_back(home / ".bun" / "bin");
  folders.push_back(
      env.system_programs);  // node and npm's global programs from a system-wide install
  // The Git installation that provides the git on PATH: its bin folder holds
  // the shell beside the other tools.
  if (auto git = find_on_path("git", env.variable("PATH").value_or(""))) {
    // Two levels up, then "bin": /opt/git/cmd/git leads to /opt/git/bin, and /usr/bin/git back to
    // /usr/bin.
    fs::path bin = git->parent_path().parent_path() / "bin";
    std::error_code ec;
    if (fs::is_regular_file(bin / "sh", ec)) folders.push_back(bin);
  }
  return folders;
}

std::vector<fs::path> extra_tool_folders() {
  return extra_tool_folders(ToolEnvironment::current());
}

std::string augmented_path(const std::vector<fs::path>& extra, const ToolEnvironment& env) {
  std::string inherited = env.variable("PATH").value_or("");
  std::vector<fs::path> candidates = extra;
  for (auto& folder : extra_tool_folders(env)) candidates.push_back(std::move(folder));
  std::vector<std::string> entries;
  if (!inherited.empty()) entries = split_path_list(inherited);
  for (const auto& candidate : candidates) {
    bool present = false;
    // `entries` grows as candidates are added, so this also catches repeats among the candidates
    // themselves. Repeats already in the inherited PATH stay.
    for (const auto& entry : entries) {
      if (same_path(entry, candidate.native())) {
        present = true;
        break;
      }
    }
    if (!present) entries.push_back(candidate.native());
  }
  // Inherited entries came from a split and hold no colon, so only an added folder such as
  // "/home/a:b/.bun/bin" can make the join fail. All additions are then given up together.
  auto joined = join_path_list(entries);
  return utf8_lossy(joined ? *joined : inherited);
}

std::string augmented_path(const std::vector<fs::path>& extra) {
  return augmented_path(extra, ToolEnvironment::current());
}

}  // namespace nolm::platform
