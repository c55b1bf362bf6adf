#pragma once
// The development servers of one session: loopback and wildcard listeners
// owned by the session's agent process or a process below it, or by a process
// working inside the session's folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/listening_ports.h"

namespace nolm::platform {

struct LocalServer {
  std::uint16_t port = 0;
  std::string process;               // the owner's command text
  bool mine = false;                 // owned by the agent's tree, not found by folder
  std::optional<std::string> share;  // filled by the caller from the session's shares
  bool operator==(const LocalServer&) const = default;
};

// The current working folders of the given processes, from /proc, for those
// that can be read. A server an agent's shell put in the background with `&`
// leaves the agent's tree when that shell exits; its working folder is what
// still ties it to the session.
std::unordered_map<std::uint32_t, std::filesystem::path> process_working_folders(
    const std::vector<std::uint32_t>& pids);

// The selection over ready listeners: this process's own listeners are left
// out, the first listener of a port decides its record, and the records with
// `mine` come first, then by port.
std::vector<LocalServer> select_local_servers(
    const std::vector<Listener>& listeners, const std::unordered_set<std::uint32_t>& agent_tree,
    const std::optional<std::filesystem::path>& folder,
    const std::unordered_map<std::uint32_t, std::filesystem::path>& working_folders,
    std::uint32_t self);

// select_local_servers over fresh snapshots. Without an agent process id the
// tree is empty and only the folder finds servers. Blocking; never fails.
std::vector<LocalServer> find_local_servers(std::optional<std::uint32_t> agent_pid,
                                            const std::optional<std::filesystem::path>& folder);

}  // namespace nolm::platform
