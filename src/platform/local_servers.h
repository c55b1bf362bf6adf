#pragma once
// The development servers of one session: loopback and wildcard listeners
// owned by the session's agent process or a process below it.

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
  std::string process;  // the owner's command text
  bool mine = false;    // owned by the agent's tree, not found by folder
  std::optional<std::string> share;  // filled by the caller from the session's shares
  bool operator==(const LocalServer&) const = default;
};

// The current working folders of the given processes, for those the platform
// can tell. Always empty: only the agent's own tree counts as the session's,
// so a server the user started in the session's folder from a terminal is
// not listed.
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
// tree is empty, so nothing is listed. Blocking; never fails.
std::vector<LocalServer> find_local_servers(std::optional<std::uint32_t> agent_pid,
                                            const std::optional<std::filesystem::path>& folder);

}  // namespace nolm::platform
