/*
 * Reads processes from /proc and works out who descends from whom. process_snapshot() lists the
 * pid folders and fills an entry from each one's stat, cmdline and exe; link_processes() turns the
 * entries into a table of children, which descendants() walks downwards. process_ancestors() goes
 * upwards without a snapshot, reading one stat file at a time. Both directions compare start times
 * before they trust a parent link, because the system gives pids out again.
 */
#include "shared/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

namespace nolm::shared {
namespace {

// Accepts a whole positive number only, which also filters out the entries of /proc that are not
// processes, such as "self" and "meminfo".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// /proc/<pid>/stat is "pid (comm) state ppid …"; comm may hold spaces and
// parentheses, so the fields start after the last ')'. The start time is the
// 22nd field; a row cut short before it still gives the parent.
std::optional<ProcessEntry> read_stat(const std::filesystem::path& dir, std::uint32_t pid) {
  std::string stat = read_proc_file(dir / "stat");
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  // Also the way out for a process that has ended: its stat file reads as empty text, which has no
  // parentheses.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  ProcessEntry entry{pid, parent, stat.substr(open + 1, close - open - 1), std::nullopt, {}};
  entry.zombie = state == "Z" || state == "X";
  // Fields 5 to 21 lie between the parent and the start time; the 5th is
  // the process group.
  std::uint32_t group = 0;
  if (!(fields >> group)) return entry;
  entry.process_group = group;
  std::string skipped;
  // The group was field 5, so 16 more words are skipped to reach 21 and the next read is the start
  // time. In a shorter row the loop stops early and start_time stays unset.
  int field = 5;
  while (field < 21 && fields >> skipped) ++field;
  std::uint64_t start = 0;
  if (field == 21 && fields >> start) entry.start_time = start;
  return entry;
}

std::optional<std::string> exe_file_name(const std::filesystem::path& dir) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(dir / "exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  // The kernel marks an executable that was replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  // Cut off so that a program updated while it runs keeps its plain file name.
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return name;
}

// The NUL-separated arguments joined by spaces.
std::string command_line(const std::filesystem::path& dir) {
  // The NULs at the end go first, or the one that closes the last argument would become a trailing
  // blank.
  std::string raw = read_proc_file(dir / "cmdline");
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

}  // namespace

// Reads up to the end instead of asking for the size, which /proc reports as 0 for such files. A
// file that cannot be opened gives empty text, and an error midway gives what was read until then.
std::string read_proc_file(const std::filesystem::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<ProcessEntry> process_snapshot(const std::filesystem::path& proc_root) {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return out;
  while (dirent* item = ::readdir(dir)) {
    auto pid = parse_pid(item->d_name);
    if (!pid) continue;
    auto folder = proc_root / item->d_name;
    // A process can end between the listing and the read; it is left out.
    auto entry = read_stat(folder, *pid);
    if (!entry) continue;
    entry->command = command_line(folder);
    // Kernel threads and zombies have an empty cmdline. This has to run before the next line, so
    // that the fallback is the name read_stat() left and not the target of the exe link.
    if (entry->command.empty()) entry->command = entry->exe_name;
    // The link of another user's process may be unreadable; the name already in the entry then
    // stays.
    if (auto name = exe_file_name(folder)) entry->exe_name = std::move(*name);
    out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return out;
}

ProcessTable link_processes(const std::vector<ProcessEntry>& entries) {
  // Collected in a pass of its own, since a child can be listed before its parent.
  std::unordered_map<std::uint32_t, std::uint64_t> started;
  for (const auto& e : entries) {
    if (e.start_time) started[e.pid] = *e.start_time;
  }
  ProcessTable table;
  for (const auto& e : entries) {
    auto child = started.find(e.pid);
    auto parent = started.find(e.parent_pid);
    // A real parent cannot have started after its child. If pid 50 started at 900 and its supposed
    // child at 300, then 50 was reused and no link is made. Equal times are accepted, as the clock
    // ticks are coarse enough for both to fall in one. A process whose start time is unknown is
    // not linked at all.
    if (e.pid != e.parent_pid && child != started.end() && parent != started.end() &&
        parent->second <= child->second) {
      table.children[e.parent_pid].push_back(e.pid);
    }
    table.commands[e.pid] = e.command;
  }
  return table;
}

ProcessTable process_table() { return link_processes(process_snapshot()); }

// The result contains root itself, even when the table does not know it.
std::unordered_set<std::uint32_t> descendants(const ProcessTable& table, std::uint32_t root) {
  std::unordered_set<std::uint32_t> set{root};
  std::vector<std::uint32_t> stack{root};
  while (!stack.empty()) {
    std::uint32_t id = stack.back();
    stack.pop_back();
    auto it = table.children.find(id);
    if (it == table.children.end()) continue;
    for (std::uint32_t child : it->second) {
      // Only a pid seen for the first time is pushed, so the walk ends even if the links form a
      // loop.
      if (set.insert(child).second) stack.push_back(child);
    }
  }
  return set;
}

std::unordered_set<std::uint32_t> process_tree(std::uint32_t root) {
  return descendants(process_table(), root);
}

// Lists the parents from the nearest upwards. whole is set only when the walk reaches pid 1 or a
// process whose parent is 0; if a stat file cannot be read or a start time does not fit, the
// parents found so far are returned without it.
AncestorLine process_ancestors(std::uint32_t pid, const std::filesystem::path& proc_root) {
  AncestorLine out;
  auto child = read_stat(proc_root / std::to_string(pid), pid);
  // A loop of links cannot outlast the number of pids.
  while (child && child->start_time && child->parent_pid != child->pid &&
         out.parents.size() < 4096) {
    if (child->parent_pid == 0) {
      out.whole = true;
      break;
    }
    auto parent = read_stat(proc_root / std::to_string(child->parent_pid), child->parent_pid);
    // The parent may have ended and its pid been reused between the two reads; a later start time
    // shows that, and the newcomer is not added.
    if (!parent || !parent->start_time || *parent->start_time > *child->start_time) break;
    out.parents.push_back(parent->pid);
    if (parent->pid == 1) {
      out.whole = true;
      break;
    }
    child = std::move(parent);
  }
  return out;
}

// None when the process is gone or its row ends before the start time. Together with the pid, the
// value tells a process from a later one that got the same number.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid,
                                                const std::filesystem::path& proc_root) {
  auto entry = read_stat(proc_root / std::to_string(pid), pid);
  if (!entry) return std::nullopt;
  return entry->start_time;
}

}  // namespace nolm::shared
