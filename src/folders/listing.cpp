#include "folders/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>

#include "base/unicode.h"
#include "folders/served_roots.h"
#include "git/git_run.h"
#include "runtime/blocking.h"

namespace nolm::folders {

namespace {

constexpr std::array<std::string_view, 5> kHidden = {".git", ".svn", ".hg", ".DS_Store",
                                                     "Thumbs.db"};

// Opens the folder and reads its entries' names, the never-listed ones
// left out.
Result<std::vector<std::string>> read_names(const fs::path& folder) {
  DIR* handle = ::opendir(folder.c_str());
  if (!handle) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* child = ::readdir(handle);
    if (!child) {
      int err = errno;
      ::closedir(handle);
      if (err != 0) return std::unexpected(std::string(std::strerror(err)));
      break;
    }
    std::string_view raw = child->d_name;
    if (raw == "." || raw == "..") continue;
    if (std::find(kHidden.begin(), kHidden.end(), raw) != kHidden.end()) continue;
    names.emplace_back(raw);
  }
  return names;
}

// One entry's metadata, links followed: a folder, or anything else (which
// includes a link that cannot be followed and an entry that cannot be read).
bool entry_is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void sort_entries(std::vector<DirEntry>& entries) {
  // Positions are sorted, so the entries themselves move once.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const DirEntry& e : entries) keys.push_back(to_lower_unicode(e.name));
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return entries[a].name < entries[b].name;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

asio::awaitable<Result<std::vector<DirEntry>>> list_folder(fs::path cwd, fs::path folder,
                                                           std::string dir) {
  auto job = [&folder] { return read_names(folder); };
  auto read_or = co_await runtime::spawn_blocking(std::move(job));
  auto read_job = CO_TRY(std::move(read_or));
  auto names = CO_TRY(std::move(read_job));
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  // One entry at a time, each read on the blocking pool.
  for (const std::string& raw : names) {
    const fs::path path = folder / raw;
    auto is_dir = co_await runtime::spawn_blocking([&path] { return entry_is_folder(path); });
    DirEntry entry;
    entry.name = utf8_lossy(raw);
    entry.path = dir.empty() ? entry.name : dir + "/" + entry.name;
    entry.is_dir = is_dir && *is_dir;
    entries.push_back(std::move(entry));
  }
  sort_entries(entries);
  if (entries.empty()) co_return entries;
  // One git for the whole folder, the paths on its standard input, waited
  // for however long it takes.
  std::string input;
  for (const DirEntry& e : entries) {
    input += e.path;
    input.push_back('\0');
  }
  auto run = co_await git::run_git(cwd, git::args_of("check-ignore", "--stdin", "-z"),
                                   git::env_of("GIT_OPTIONAL_LOCKS", "0"),
                                   /*limit=*/std::nullopt, std::move(input),
                                   /*keep_stderr=*/false);
  // Its status is not looked at: outside a repository, or with nothing
  // ignored, its output is simply empty.
  if (!run.bytes.empty() && is_valid_utf8(run.bytes)) {
    std::set<std::string, std::less<>> ignored;
    std::string_view rest = run.bytes;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      ignored.emplace(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    for (DirEntry& e : entries) e.ignored = ignored.contains(e.path);
  }
  co_return entries;
}

asio::awaitable<Result<std::vector<DirEntry>>> list_dir(std::string cwd, std::string dir) {
  auto root_or = co_await confine(cwd);
  auto root = CO_TRY(std::move(root_or));
  fs::path base = root;
  fs::path folder = base;
  if (!dir.empty()) {
    auto job = [&base, &dir] {
      Result<fs::path> inside = resolve_blocking(base / dir);
      if (inside && !lies_within(*inside, base)) inside = std::unexpected(kOutsideServed);
      return inside;
    };
    auto resolved_or = co_await runtime::spawn_blocking(std::move(job));
    auto resolved_job = CO_TRY(std::move(resolved_or));
    auto resolved = CO_TRY(std::move(resolved_job));
    folder = std::move(resolved);
  }
  co_return co_await list_folder(std::move(base), std::move(folder), std::move(dir));
}

}  // namespace nolm::folders
