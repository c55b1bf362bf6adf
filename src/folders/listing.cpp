#include "folders/listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Opens and reads the folder; each child's kind (see list_folder).
Result<std::vector<DirEntry>> read_folder(const fs::path& cwd, const fs::path& folder,
                                          const std::string& dir) {
  DIR* handle = ::opendir(folder.c_str());
  if (!handle) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<DirEntry> entries;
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
    fs::path full = folder / std::string(raw);
    struct stat own {};
    struct stat target {};
    bool is_dir = false;
    if (::lstat(full.c_str(), &own) == 0) {
      if (S_ISDIR(own.st_mode)) {
        is_dir = true;
      } else if (S_ISLNK(own.st_mode) && ::stat(full.c_str(), &target) == 0 &&
                 S_ISDIR(target.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::canonical(full, ec);
        is_dir = !ec && lies_within(resolved, cwd);
      }
    }
    DirEntry entry;
    entry.name = utf8_lossy(raw);
    entry.path = dir.empty() ? entry.name : dir + "/" + entry.name;
    entry.is_dir = is_dir;
    entries.push_back(std::move(entry));
  }
  sort_entries(entries);
  return entries;
}

}  // namespace

void sort_entries(std::vector<DirEntry>& entries) {
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  for (DirEntry& e : entries) keyed.emplace_back(to_lower_unicode(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
}

asio::awaitable<Result<std::vector<DirEntry>>> list_folder(fs::path cwd, fs::path folder,
                                                           std::string dir) {
  auto job = [&cwd, &folder, &dir] { return read_folder(cwd, folder, dir); };
  auto read = co_await runtime::spawn_blocking(std::move(job));
  if (!read) co_return std::unexpected(read.error());
  if (!*read) co_return std::unexpected((*read).error());
  std::vector<DirEntry> entries = std::move(**read);
  if (entries.empty()) co_return entries;
  // One git for the whole folder, the paths on its standard input.
  std::string input;
  for (const DirEntry& e : entries) {
    input += e.path;
    input.push_back('\0');
  }
  auto run = co_await git::run_git(cwd, git::args_of("check-ignore", "--stdin", "-z"),
                                   git::env_of("GIT_OPTIONAL_LOCKS", "0"), git::kLocalLimit,
                                   std::move(input));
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
  auto root = co_await confine(cwd);
  if (!root) co_return std::unexpected(root.error());
  fs::path base = *root;
  fs::path folder = base;
  if (!dir.empty()) {
    auto job = [&base, &dir] {
      Result<fs::path> inside = resolve_blocking(base / dir);
      if (inside && !lies_within(*inside, base)) inside = std::unexpected(kOutsideServed);
      return inside;
    };
    auto resolved = co_await runtime::spawn_blocking(std::move(job));
    if (!resolved) co_return std::unexpected(resolved.error());
    if (!*resolved) co_return std::unexpected((*resolved).error());
    folder = std::move(**resolved);
  }
  co_return co_await list_folder(std::move(base), std::move(folder), std::move(dir));
}

}  // namespace nolm::folders
