#include "platform/listening_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/process_table.h"

namespace nolm::platform {
namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the "st" column

// Socket inode to listening port, from one table such as /proc/net/tcp:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
void read_listeners(const char* table, std::unordered_map<std::uint64_t, std::uint16_t>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (state != kListen || inode == 0) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      out[inode] = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    } catch (...) {
      continue;
    }
  }
}

// The listening ports among the process's open sockets; a process that
// ended or whose fds cannot be read has none.
std::vector<std::uint16_t> ports_of(
    std::uint32_t pid, const std::unordered_map<std::uint64_t, std::uint16_t>& listeners) {
  std::vector<std::uint16_t> ports;
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return ports;
  for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    try {
      auto found = listeners.find(std::stoull(target.substr(8, target.size() - 9)));
      if (found != listeners.end()) ports.push_back(found->second);
    } catch (...) {
      continue;
    }
  }
  return ports;
}

std::vector<std::uint32_t> tree_of(std::uint32_t root, const ProcessChildren& table) {
  std::vector<std::uint32_t> order = {root};
  std::unordered_set<std::uint32_t> seen = {root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto it = table.children.find(order[i]);
    if (it == table.children.end()) continue;
    for (auto child : it->second) {
      if (seen.insert(child).second) order.push_back(child);
    }
  }
  return order;
}

}  // namespace

std::vector<std::vector<std::uint16_t>> process_tree_ports(
    const std::vector<std::pair<std::uint32_t, std::size_t>>& trees) {
  const ProcessChildren table = process_children();
  std::unordered_map<std::uint64_t, std::uint16_t> listeners;
  read_listeners("/proc/net/tcp", listeners);
  read_listeners("/proc/net/tcp6", listeners);

  std::vector<std::vector<std::uint16_t>> out;
  out.reserve(trees.size());
  for (const auto& [root, least_serving] : trees) {
    std::vector<std::uint16_t> ports;
    std::size_t serving = 0;
    for (auto pid : tree_of(root, table)) {
      auto own = ports_of(pid, listeners);
      if (own.empty()) continue;
      ++serving;
      ports.insert(ports.end(), own.begin(), own.end());
    }
    std::ranges::sort(ports);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (serving < least_serving) ports.clear();
    out.push_back(std::move(ports));
  }
  return out;
}

}  // namespace nolm::platform
