/*
 * Picks out the listeners that belong to one session and turns them into a sorted list with one
 * record per port. A listener qualifies through its process id, when that is in the agent's
 * process tree, or else through the working folder of its process. The selection works purely on
 * the listeners, tree and folders it is given, while the entry point at the end gathers these from
 * the running system.
 */
#include "platform/local_servers.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "shared/process_table.h"

namespace nolm::platform {
namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  // A path that cannot be resolved, such as a removed folder, is compared as it was given.
  return ec ? path : real;
}

// Component-wise: the folder itself counts as within.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Comparing whole components keeps /work/app2 out of /work/app, which a comparison of text
    // prefixes would let in.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::unordered_map<std::uint32_t, std::filesystem::path> process_working_folders(
    const std::vector<std::uint32_t>& pids) {
  std::unordered_map<std::uint32_t, std::filesystem::path> out;
  for (auto pid : pids) {
    // A process that listens on several ports appears several times in the list.
    if (out.contains(pid)) continue;
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (!ec && !cwd.empty()) out.emplace(pid, std::move(cwd));
  }
  return out;
}

std::vector<LocalServer> select_local_servers(
    const std::vector<Listener>& listeners, const std::unordered_set<std::uint32_t>& agent_tree,
    const std::optional<std::filesystem::path>& folder,
    const std::unordered_map<std::uint32_t, std::filesystem::path>& working_folders,
    std::uint32_t self) {
  std::optional<std::filesystem::path> session_folder;
  if (folder) session_folder = resolved(*folder);
  std::unordered_set<std::uint16_t> reported;
  std::vector<LocalServer> out;
  for (const auto& listener : listeners) {
    if (listener.pid == self) continue;
    bool mine = agent_tree.contains(listener.pid);
    if (!mine) {
      auto cwd = working_folders.find(listener.pid);
      if (!session_folder || cwd == working_folders.end() ||
          !within(resolved(cwd->second), *session_folder)) {
        continue;
      }
    }
    if (!reported.insert(listener.port).second) continue;
    out.push_back({listener.port, listener.process, mine, std::nullopt});
  }
  std::ranges::sort(out, [](const LocalServer& a, const LocalServer& b) {
    if (a.mine != b.mine) return a.mine;
    return a.port < b.port;
  });
  return out;
}

std::vector<LocalServer> find_local_servers(std::optional<std::uint32_t> agent_pid,
                                            const std::optional<std::filesystem::path>& folder) {
  std::unordered_set<std::uint32_t> tree;
  if (agent_pid) tree = shared::process_tree(*agent_pid);
  auto listeners = listening_ports();
  std::vector<std::uint32_t> pids;
  for (const auto& l : listeners) pids.push_back(l.pid);
  return select_local_servers(listeners, tree, folder, process_working_folders(pids),
                              static_cast<std::uint32_t>(::getpid()));
}

}  // namespace nolm::platform
