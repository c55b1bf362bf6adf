#include "platform/process_table.h"

#include <dirent.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace nolm::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// /proc/<pid>/stat is "pid (comm) state ppid …"; comm may hold spaces and
// parentheses, so the fields start after the last ')'.
std::optional<ProcessEntry> read_stat(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return ProcessEntry{pid, parent, stat.substr(open + 1, close - open - 1)};
}

std::optional<std::string> exe_file_name(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  // The kernel marks an executable that was replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* item = ::readdir(dir)) {
    auto pid = parse_pid(item->d_name);
    if (!pid) continue;
    // A process can end between the listing and the read; it is left out.
    auto entry = read_stat(*pid);
    if (!entry) continue;
    if (auto name = exe_file_name(*pid)) entry->exe_name = std::move(*name);
    out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return out;
}

ProcessChildren process_children() {
  ProcessChildren out;
  for (auto& entry : process_table()) {
    out.children[entry.parent_pid].push_back(entry.pid);
    out.exe_names[entry.pid] = std::move(entry.exe_name);
  }
  return out;
}

}  // namespace nolm::platform
