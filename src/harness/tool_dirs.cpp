/*
 * Works out which folders belong on a child's PATH and puts the list together. augmented_path
 * starts from the inherited entries, then adds the caller's folders and those of known_tool_dirs,
 * using same_path to leave out repeats. The environment and the file system are read afresh on
 * each call, and nothing is cached or changed.
 */
#include "harness/tool_dirs.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/home.h"

namespace nolm::harness {

namespace {

// The leading "/" stays as its own component, so "/a//./b/" gives "/", "a", "b" and differs from
// "a/b". A ".." is kept as text, not resolved. The views point into the argument's characters.
std::vector<std::string_view> path_components(std::string_view path) {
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

std::optional<fs::path> first_on_path(std::string_view name) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  for (const auto& entry : split_path_list(*path)) {
    // An empty entry would be searched as the current folder.
    if (entry.empty()) continue;
    fs::path candidate = fs::path(entry) / std::string(name);
    if (is_program_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> entries;
  for (;;) {
    auto colon = text.find(':');
    // Without a colon, npos makes substr take the whole rest, so "a:" gives "a" and one empty
    // entry.
    entries.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return entries;
}

std::optional<std::string> join_path_list(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool is_program_file(const fs::path& path) {
  std::error_code ec;
  // Folders can carry the execute bit too, so access() alone would let them through.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<fs::path> known_tool_dirs() {
  std::vector<fs::path> folders;
  auto home = home_dir();
  if (!home) return folders;
  auto appdata = env_var("APPDATA");
  auto local = env_var("LOCALAPPDATA");
  auto program_files = env_var("ProgramFiles");

  folders.push_back(*home / ".local" / "bin");
  if (appdata) folders.push_back(fs::path(*appdata) / "npm");
  if (local) folders.push_back(fs::path(*local) / "pnpm");
  folders.push_back(*home / ".bun" / "bin");
  if (local) folders.push_back(fs::path(*local) / "Microsoft" / "WinGet" / "Links");
  if (local) folders.push_back(fs::path(*local) / "Programs" / "Git" / "bin");
  if (program_files) folders.push_back(fs::path(*program_files) / "nodejs");
  if (program_files) folders.push_back(fs::path(*program_files) / "Git" / "cmd");
  std::optional<fs::path> git_bin;
  if (auto git = first_on_path("git")) {
    // Two levels up from the git file, then "bin": /opt/git/cmd/git leads to /opt/git/bin, and
    // /usr/bin/git back to /usr/bin.
    fs::path bin = git->parent_path().parent_path() / "bin";
    std::error_code ec;
    if (fs::is_regular_file(bin / "sh", ec)) git_bin = bin;
  }
  if (!git_bin && program_files) git_bin = fs::path(*program_files) / "Git" / "bin";
  if (git_bin) folders.push_back(*git_bin);
  if (program_files) folders.push_back(fs::path(*program_files) / "GitHub CLI");
  return folders;
}

std::string augmented_path(const std::vector<fs::path>& folders) {
  std::string inherited = env_var("PATH").value_or("");
  // An empty PATH has no entries: an empty entry would mean the current folder.
  std::vector<std::string> entries;
  if (!inherited.empty()) entries = split_path_list(inherited);
  auto add = [&entries](const fs::path& folder) {
    // Folders added earlier are in entries as well, so one given twice is added once.
    for (const auto& entry : entries) {
      if (same_path(entry, folder.native())) return;
    }
    entries.push_back(folder.native());
  };
  for (const auto& folder : folders) add(folder);
  for (const auto& folder : known_tool_dirs()) add(folder);
  auto joined = join_path_list(entries);
  // One folder with a ":" in its name makes the join fail, and then none of the additions are
  // used.
  return joined ? *joined : inherited;
}

}  // namespace nolm::harness
