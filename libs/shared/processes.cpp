#include "shared/processes.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "shared/process_table.h"

namespace nolm::shared {
namespace {

// Ids that kill(2) would read as a process group or "every process".
bool signallable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// Sends the signal only while the id still names the process the walk saw:
// the pidfd pins the process, and its start time tells a reused id apart.
void signal_if_same(std::uint32_t pid, std::uint64_t start_time, int signal) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  if (process_start_time(pid) == start_time)
    ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
  ::close(fd);
}

// Stops the tree below `root` round by round (stopped processes cannot
// fork, so a round that finds nothing new has the whole tree; a few rounds
// bound a tree that races us), then kills it. The root itself is stopped and
// killed only when `with_root`; this process never.
void end_tree(std::uint32_t root, bool with_root) {
  if (!signallable(root)) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::unordered_map<std::uint32_t, std::uint64_t> doomed;  // id -> start time
  std::vector<std::uint32_t> order;
  bool includes_self = false;
  constexpr int kMaxRounds = 8;
  for (int round = 0; round < kMaxRounds; ++round) {
    auto entries = process_snapshot();
    std::unordered_map<std::uint32_t, std::uint64_t> started;
    for (const auto& e : entries) {
      if (e.start_time) started[e.pid] = *e.start_time;
    }
    const std::size_t before = order.size();
    for (std::uint32_t id : descendants(link_processes(entries), root)) {
      if (id == root && !with_root) continue;
      if (id == self) {
        includes_self = true;
        continue;
      }
      auto start = started.find(id);
      if (start == started.end() || !signallable(id)) continue;
      if (doomed.emplace(id, start->second).second) order.push_back(id);
    }
    if (round > 0 && order.size() == before) break;
    for (std::size_t i = before; i < order.size(); ++i) {
      signal_if_same(order[i], doomed[order[i]], SIGSTOP);
    }
  }
  for (std::uint32_t id : order) signal_if_same(id, doomed[id], SIGKILL);
  if (includes_self && with_root) kill_process(self);
}

}  // namespace

void kill_process(std::uint32_t pid) {
  if (!signallable(pid)) return;
  // Linux has no exit code to give; the process ends by the signal.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void interrupt_process(std::uint32_t pid) {
  if (!signallable(pid)) return;
  ::kill(static_cast<pid_t>(pid), SIGINT);
}

void kill_process_tree(std::uint32_t pid) { end_tree(pid, true); }

void kill_descendants(std::uint32_t pid) { end_tree(pid, false); }

std::vector<MarkedProcess> mark_descendants(std::uint32_t pid) {
  std::vector<MarkedProcess> out;
  if (!signallable(pid)) return out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto entries = process_snapshot();
  std::unordered_map<std::uint32_t, std::uint64_t> started;
  for (const auto& e : entries) {
    if (e.start_time) started[e.pid] = *e.start_time;
  }
  for (std::uint32_t id : descendants(link_processes(entries), pid)) {
    if (id == pid || id == self || !signallable(id)) continue;
    auto start = started.find(id);
    if (start != started.end()) out.push_back({id, start->second});
  }
  return out;
}

namespace {
void signal_marked(const std::vector<MarkedProcess>& processes, int signal) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& process : processes) {
    if (process.pid != self && signallable(process.pid)) {
      signal_if_same(process.pid, process.start_time, signal);
    }
  }
}
}  // namespace

void kill_marked(const std::vector<MarkedProcess>& processes) { signal_marked(processes, SIGKILL); }

void stop_marked(const std::vector<MarkedProcess>& processes) { signal_marked(processes, SIGSTOP); }

std::optional<std::string> process_exe_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

}  // namespace nolm::shared
