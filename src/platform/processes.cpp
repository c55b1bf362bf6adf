#include "platform/processes.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "platform/process_table.h"

namespace nolm::platform {
namespace {

// Ids that kill(2) would read as a process group or "every process".
bool signallable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// The given id and everything reachable through the children map.
void collect_tree(std::uint32_t root, const ProcessChildren& table,
                  std::unordered_set<std::uint32_t>& seen, std::vector<std::uint32_t>& order) {
  std::vector<std::uint32_t> pending;
  if (seen.insert(root).second) {
    order.push_back(root);
    pending.push_back(root);
  }
  // Ids met in an earlier round are walked again, as they may have new children.
  for (std::uint32_t id : order) pending.push_back(id);
  while (!pending.empty()) {
    std::uint32_t id = pending.back();
    pending.pop_back();
    auto it = table.children.find(id);
    if (it == table.children.end()) continue;
    for (std::uint32_t child : it->second) {
      if (!seen.insert(child).second) continue;
      order.push_back(child);
      pending.push_back(child);
    }
  }
}

}  // namespace

void kill_process(std::uint32_t pid) {
  if (!signallable(pid)) return;
  // Linux has no exit code to give; the process ends by the signal.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void kill_process_tree(std::uint32_t pid) {
  if (!signallable(pid)) return;
  auto self = static_cast<std::uint32_t>(::getpid());
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> order;
  // Stop the tree before killing it, so that no member can start a child the
  // walk would miss. Stopped processes cannot fork, so a round that finds
  // nothing new has the whole tree; a few rounds bound a tree that races us.
  constexpr int kMaxRounds = 8;
  for (int round = 0; round < kMaxRounds; ++round) {
    std::size_t before = order.size();
    collect_tree(pid, process_children(), seen, order);
    if (round > 0 && order.size() == before) break;
    for (std::size_t i = before; i < order.size(); ++i) {
      if (order[i] != self && signallable(order[i])) ::kill(static_cast<pid_t>(order[i]), SIGSTOP);
    }
  }
  bool includes_self = false;
  for (std::uint32_t id : order) {
    if (id == self) {
      includes_self = true;
      continue;
    }
    kill_process(id);
  }
  if (includes_self) kill_process(self);
}

std::optional<std::string> process_exe_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

}  // namespace nolm::platform
